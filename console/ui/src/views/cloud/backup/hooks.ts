// Where the backup page meets pages built beside it. Each hook reads "nothing" until the page that owns it
// wires it: the task center (backups of several instances, downloads as tasks, the records drawer), the vendor
// seats (slot issues), and the devices page (opening the backup and restore dialogs for its instances).
import type { BackupCloudJob, BackupDownloadsJob } from '../../../store/modules/tasks/backupJobs';

export const backupTaskHooks: {
  submitBackupCloud: ((req: BackupCloudJob) => unknown) | null;
  submitBackupDownloads: ((req: BackupDownloadsJob) => unknown) | null;
  openTaskRecords: ((taskId?: string) => void) | null;
} = { submitBackupCloud: null, submitBackupDownloads: null, openTaskRecords: null };

// Vendor seat marks per slot of a box: none known until the seat store wires this.
export const seatHooks: { slotIssues: (hostId: string, slotTotal: number) => { slot: number; kind: 'none' | 'expired' }[] } = {
  slotIssues: () => [],
};
