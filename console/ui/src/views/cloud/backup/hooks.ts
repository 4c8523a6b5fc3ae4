// Where the backup page meets pages built beside it. Each hook reads "nothing" until the page that owns it
// wires it: the task center (backups of several instances, downloads as tasks, the records drawer), the vendor
// seats (slot issues), and the devices page (opening the backup and restore dialogs for its instances).
import type { HostConfig } from '../../../api/box/types';

export interface BackupCloudRequest {
  host: HostConfig;
  phones: { name: string; androidType?: string; label: string }[];
  names: string[] | null;
  onResult?: (r: { succeeded: { phoneName: string; packageName: string }[]; failed: { phoneName: string; message: string }[]; cancelled: boolean }) => void;
}

export interface BackupDownloadsRequest {
  host: HostConfig;
  packages: { name: string; size: string; mtimestamp: number }[];
  destDir: string;
  onResult?: (r: { done: { name: string; path: string; bytes: number; resumed: boolean }[]; failed: { name: string; message: string }[]; cancelled: boolean }) => void;
}

export const backupTaskHooks: {
  submitBackupCloud: ((req: BackupCloudRequest) => void) | null;
  submitBackupDownloads: ((req: BackupDownloadsRequest) => void) | null;
  openTaskRecords: ((taskId?: string) => void) | null;
} = { submitBackupCloud: null, submitBackupDownloads: null, openTaskRecords: null };

// Vendor seat marks per slot of a box: none known until the seat store wires this.
export const seatHooks: { slotIssues: (hostId: string, slotTotal: number) => { slot: number; kind: 'none' | 'expired' }[] } = {
  slotIssues: () => [],
};
