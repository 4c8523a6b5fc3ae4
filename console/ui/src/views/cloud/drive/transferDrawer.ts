// The devices page opens the drive transfer drawer for one or more slots through this: it mounts
// <DriveTransferDrawer /> once and calls openDriveTransfer with the slot keys.
import { reactive } from 'vue';
import { slotKey } from '../../../api/devices/instance';

export const driveTransfer = reactive({ visible: false, slots: [] as string[] });

export function openDriveTransfer(slotKeys: string[]): void {
  driveTransfer.slots = [...slotKeys];
  driveTransfer.visible = true;
}

interface CardRef {
  host: { id: string };
  phone: { indexNum: unknown };
}

// The slots a devices page menu entry names: the picked cards' (a batch) or the one card's, each once.
export function slotKeysOf(req: { cards?: readonly CardRef[]; host?: CardRef['host']; phone?: CardRef['phone'] }): string[] {
  const cards: CardRef[] = req.cards ? [...req.cards] : req.host && req.phone ? [{ host: req.host, phone: req.phone }] : [];
  return [...new Set(cards.map((c) => slotKey(c.host.id, Number(c.phone.indexNum) || 0)))];
}
