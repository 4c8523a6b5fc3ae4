// The current settings written as a block of defaults, for pasting into the store's default table.
import type { SettingFields } from '../../../store/modules/settingDefaults';
import { SETTING_DEFAULTS } from '../../../store/modules/settingDefaults';

export function settingsAsDefaults(state: SettingFields): string {
  const lines = (Object.keys(SETTING_DEFAULTS) as (keyof SettingFields)[]).map((k) => `  ${k}: ${JSON.stringify(state[k])},`);
  return `{\n${lines.join('\n')}\n}`;
}
