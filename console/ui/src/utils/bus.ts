// The page-wide event bus of the frame.
import mitt from 'mitt';

type Events = {
  openSetting: void;
  openSearchDialog: void;
  openLockScreen: void;
};

export const bus = mitt<Events>();
