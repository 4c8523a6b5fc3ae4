// The task center's operations as dialogs and pages call them: bound to the store and to the page's toasts.
import { ElMessage } from 'element-plus';
import { useTaskCenterStore } from './taskCenter';
import { submitCreate, type CreateJob } from './createJob';
import { submitCopy, type CopyJob } from './copyJob';
import { submitDelete, type DeleteTarget } from './deleteJob';
import { submitBatchSwitchImage, submitSwitchImage, type BatchSwitchJob, type SwitchImageJob } from './switchImageJobs';
import { pullImage, submitBoxUpgrade, type UpgradeBox, type UpgradeResult } from './pullAndUpgrade';
import { submitBackupCloud, submitBackupDownloads, type BackupCloudJob, type BackupDownloadsJob } from './backupJobs';
import { boxApi } from '../../../api/box/boxApi';
import type { HostConfig } from '../../../api/box/types';
import type { Toast } from './jobSupport';

export const pageToast: Toast = (kind, text) => {
  ElMessage({ type: kind, message: text });
};

export function useTaskOperations(toast: Toast = pageToast) {
  const store = useTaskCenterStore();
  return {
    submitCreate: (job: CreateJob) => submitCreate(store, job, toast),
    submitCopy: (job: CopyJob) => submitCopy(store, job, toast),
    submitDelete: (targets: DeleteTarget[]) => submitDelete(store, targets, toast),
    submitSwitchImage: (job: SwitchImageJob) => submitSwitchImage(store, job, toast),
    submitBatchSwitchImage: (job: BatchSwitchJob) => submitBatchSwitchImage(store, job, toast),
    pullImage: (imageUrl: string, host: HostConfig) => pullImage(store, imageUrl, host),
    submitBackupCloud: (job: BackupCloudJob) => submitBackupCloud(store, job, boxApi as never),
    submitBackupDownloads: (job: BackupDownloadsJob) => submitBackupDownloads(store, job, boxApi as never),
    submitBoxUpgrade: (o: { boxes: UpgradeBox[]; verifyTimeoutMs?: number; onResult?: (r: UpgradeResult) => void }) => submitBoxUpgrade(store, o, toast),
  };
}
