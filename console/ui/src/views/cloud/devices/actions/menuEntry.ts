// A menu entry as the card and batch menus answer it: what to show, whether it is greyed out, and the dialog
// hook it opens (an entry whose dialog is not installed is left out, never shown dead).
export interface MenuEntry {
  key: string;
  label: string;
  disabled?: boolean;
  divided?: boolean;
  // The named dialog or view this entry opens; absent for actions the page runs itself.
  hook?: DialogHook;
  children?: MenuEntry[];
  // Free data for the page's handler (a group id, the instances an entry acts on).
  data?: unknown;
}

// Dialogs and views of other pages that the devices page hosts.
export type DialogHook =
  | 'slotAction'
  | 'reset'
  | 'backup'
  | 'changeModel'
  | 'changeModelOther'
  | 'switchImage'
  | 'screenshot'
  | 'delete'
  | 'copy'
  | 'renew'
  | 'rename'
  | 'upload'
  | 'driveTransfer'
  | 'appManage'
  | 'language'
  | 'location'
  | 'modifyConfig'
  | 'profileApply'
  | 'proxy'
  | 'stopProxy'
  | 'smsContacts'
  | 'appSim'
  | 'fakeApp'
  | 'cert'
  | 'gestureLoop';

export type { Capability } from '../../../../api/devices/instanceApi/capabilities';

// An entry as the menus build it, with the entries a rule leaves out as null.
export type MenuDraft = Omit<MenuEntry, 'children'> & { children?: (MenuDraft | null)[] };

// Drops entries whose hook is not installed and submenus left empty.
export function installedOnly(entries: (MenuDraft | null)[], has: (hook: DialogHook) => boolean): MenuEntry[] {
  const out: MenuEntry[] = [];
  for (const e of entries) {
    if (!e) continue;
    if (e.hook && !has(e.hook)) continue;
    if (e.children) {
      const children = installedOnly(e.children, has);
      if (!children.length) continue;
      out.push({ ...e, children });
    } else out.push(e as MenuEntry);
  }
  return out;
}
