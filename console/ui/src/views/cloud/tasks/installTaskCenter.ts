// Plugs the task center into the layout: the per-account history, the notification panel's task list and
// counts, and the gesture loop's live task. Called once from the layout's setup, before its mount tasks start.
import { watchEffect } from 'vue';
import { useTaskCenterStore } from '../../../store/modules/tasks/taskCenter';
import { layoutTasks } from '../../index/mountTasks';
import { noticeFeed, setNoticeTaskList } from '../../index/components/notice';
import NoticeTaskList from './NoticeTaskList.vue';
import { useTaskOperations } from '../../../store/modules/tasks/taskOperations';
import { backupTaskHooks } from '../backup/hooks';
import { bindGestureLoop, reattachGestureLoop } from '../../../store/modules/tasks/gestureBinding';
import { installAppLifecycleHooks } from '../devices/actions/lifecycleHooks';

export function installTaskCenter(): void {
  const store = useTaskCenterStore();
  layoutTasks.initTaskHistory = (scope: string) => {
    store.detailTaskId = '';
    return store.initializeHistory(scope);
  };
  layoutTasks.reattachGestureLoop = () => reattachGestureLoop(store);
  bindGestureLoop(store);
  const ops = useTaskOperations();
  backupTaskHooks.submitBackupCloud = ops.submitBackupCloud;
  backupTaskHooks.submitBackupDownloads = ops.submitBackupDownloads;
  setNoticeTaskList(NoticeTaskList);
  installAppLifecycleHooks();
  noticeFeed.markAllRead = () => store.markAllRead();
  watchEffect(() => {
    noticeFeed.activeCount = store.activeCount;
    noticeFeed.unreadCount = store.unreadCount;
  });
}
