// What the model picker and its panel both take.
import type { OnlineModel } from '../../api/devices/createPlan';

export interface PickerData {
  modelValue: string | number | null | undefined;
  models: OnlineModel[];
  // 0: no version constraint
  targetVersion?: number;
  width?: number;
  loading?: boolean;
  error?: string | null;
}

export const PICKER_DEFAULTS = { targetVersion: 0, width: 620, loading: false, error: null } as const;
