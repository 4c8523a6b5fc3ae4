// The saved gesture drawn over one wall tile, shown until its tile's "✕" closes it.
import { reactive } from 'vue';
import type { Macro } from './gestureMacro';

export const gestureOverlay = reactive({
  deviceKey: '',
  macro: null as Macro | null,
  show(deviceKey: string, macro: Macro) {
    this.deviceKey = deviceKey;
    this.macro = macro;
  },
  clear() {
    this.deviceKey = '';
    this.macro = null;
  },
  macroFor(deviceKey: string): Macro | null {
    return deviceKey && deviceKey === this.deviceKey ? this.macro : null;
  },
});
