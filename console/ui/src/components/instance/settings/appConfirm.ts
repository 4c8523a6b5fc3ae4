// The clear and uninstall confirmations, built as elements with text children: app names and instance labels
// come from devices and the user, so they are never read as HTML.
import { h, type VNode } from 'vue';

export interface BatchNote {
  on: boolean;
  others: number;
  present: string[];
  app: string;
}

function batchNote(b: BatchNote): VNode | null {
  if (!b.on) return null;
  if (!b.present.length) return h('p', `其余 ${b.others} 台都没有安装「${b.app}」，所以只处理当前这一台。`);
  return h('p', ['另外，这些云机也装了它，会', h('b', '一并处理'), '：', h('b', b.present.join('、'))]);
}

export function clearMessage(instance: string, command: string, batch: BatchNote): VNode {
  return h('div', { 'data-test': 'app-confirm' }, [
    h('p', `将清除「${instance}」上该应用的全部数据，相当于恢复到刚安装好的状态：`),
    h('ul', [
      h('li', [h('b', '登录状态、账号信息、设置、缓存'), '全部删除，', h('b', { style: 'color: var(--el-color-danger)' }, '无法撤销')]),
      h('li', ['应用本身保留，', h('b', '不需要重新安装'), '，但需要重新登录']),
      h('li', ['应用存在', h('b', '相册、下载等共享目录'), '里的图片和视频', h('b', '不会被删除')]),
    ]),
    batchNote(batch),
    h('code', command),
  ]);
}

export function uninstallMessage(instance: string, command: string, batch: BatchNote): VNode {
  return h('div', { 'data-test': 'app-confirm' }, [
    h('p', `将从「${instance}」卸载该应用，删除它的安装包与全部数据：`),
    h('ul', [
      h('li', [h('b', { style: 'color: var(--el-color-danger)' }, '无法撤销'), ' —— 第三方应用卸载后安装包一起消失，系统也救不回来']),
      h('li', ['只想临时禁用、随时能恢复：请改用', h('b', '「停用」')]),
      h('li', '恢复方式：从「本地云盘」重新推送 APK 安装'),
    ]),
    batchNote(batch),
    h('code', command),
  ]);
}
