// Other pages (the devices page) open the backup dialog through this: they mount <BackupDialogHost /> once
// and call openBackupDialog with the box and its instances.
import { reactive } from 'vue';
import type { HostConfig } from '../../../api/box/types';
import type { BoxBackup } from '../../../api/backup/packages';

export interface BackupDialogRequest {
  host: HostConfig;
  phones: { name: string; androidType?: string; indexNum: number }[];
  aliasMap?: Record<string, string>;
  skippedTargets?: { name: string; host: string }[];
  preselectAll?: boolean;
}

export const backupDialog = reactive({ visible: false, request: null as BackupDialogRequest | null });

export function openBackupDialog(request: BackupDialogRequest): void {
  backupDialog.request = request;
  backupDialog.visible = true;
}

// The duplicate check of a single backup: the box's package "<name>.tar.gz", if any.
export async function findDuplicateOn(host: HostConfig, name: string, list: (name: string, host: HostConfig) => Promise<{ list?: BoxBackup[] } | null>) {
  const r = await list(`${name}.tar.gz`, host);
  return (r?.list ?? []).find((b) => b.name === `${name}.tar.gz`) ?? null;
}
