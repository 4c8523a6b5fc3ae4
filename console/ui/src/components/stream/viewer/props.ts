// The viewer component's properties, shared by the parts that make it up.
import type { StreamParams } from '../StreamSocket';

export interface StreamCanvasProps {
  hostIp: string;
  adbPort: string | number;
  relayPort: number;
  streamDevice?: string;
  engine?: 'scrcpy' | 'rtsp';
  ctrlPort?: number | null;
  direct?: { video: number; control: number } | null;
  params?: StreamParams | null;
  alignParams?: boolean;
  interactive?: boolean;
  displayWidth?: number;
  fill?: boolean;
  rotation?: 0 | 90 | 180 | 270;
  snapshotUrl?: string;
  deviceLabel?: string;
  autoReconnect?: boolean;
  syncTargets?: () => string[] | undefined;
  audioAllowed?: boolean;
  quietLoading?: boolean;
  // Out of view (a wall tile scrolled away): the stream stays connected and the last picture shown, but nothing is
  // decoded until it comes back.
  offView?: boolean;
  // The console is locked: nothing the user does here reaches the instance until it is unlocked.
  inputLocked?: boolean;
}

// The properties as the parts read them, defaults applied.
export type ViewerProps = Readonly<Required<Pick<StreamCanvasProps, 'hostIp' | 'adbPort' | 'relayPort' | 'engine' | 'interactive' | 'displayWidth' | 'fill' | 'rotation' | 'snapshotUrl' | 'deviceLabel' | 'autoReconnect' | 'audioAllowed' | 'quietLoading' | 'alignParams' | 'inputLocked'>>> &
  Readonly<Pick<StreamCanvasProps, 'streamDevice' | 'ctrlPort' | 'direct' | 'params' | 'syncTargets' | 'offView'>>;

export interface AudioState {
  wanted: boolean;
  playing: boolean;
  codec: string | null;
  supported: boolean;
}

export interface ImeAnswer {
  ok: boolean;
  level?: 'warning';
  message: string;
}
