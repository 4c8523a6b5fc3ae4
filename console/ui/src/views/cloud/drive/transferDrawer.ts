// The devices page opens the drive transfer drawer for one or more slots through this: it mounts
// <DriveTransferDrawer /> once and calls openDriveTransfer with the slot keys.
import { reactive } from 'vue';

export const driveTransfer = reactive({ visible: false, slots: [] as string[] });

export function openDriveTransfer(slotKeys: string[]): void {
  driveTransfer.slots = [...slotKeys];
  driveTransfer.visible = true;
}
