import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { flushPromises, mount } from '@vue/test-utils';
import StreamCanvas from '../StreamCanvas.vue';
import { annexB, IDR, PPS_BASE, SLICE, SPS_BASE } from '../media/__tests__/fixtures';

// Stand-ins for the web view's WebSocket and WebCodecs decoder.
class FakeSocket {
  static all: FakeSocket[] = [];
  readyState = 0;
  binaryType = '';
  sent: Record<string, unknown>[] = [];
  // The counts of video messages taken, told to the relay; kept apart from the rest of what is sent.
  taken: unknown[] = [];
  onopen: (() => void) | null = null;
  onclose: (() => void) | null = null;
  onmessage: ((e: { data: unknown }) => void) | null = null;
  constructor(readonly url: string) {
    FakeSocket.all.push(this);
  }
  send(s: string) {
    const m = JSON.parse(s);
    if (m.op === 'videoTaken') this.taken.push(m.n);
    else this.sent.push(m);
  }
  close() {
    this.readyState = 3;
  }
  open() {
    this.readyState = 1;
    this.onopen?.();
  }
  text(m: unknown) {
    this.onmessage?.({ data: JSON.stringify(m) });
  }
  binary(bytes: Uint8Array) {
    this.onmessage?.({ data: bytes.slice().buffer });
  }
}

class FakeDecoder {
  static last: FakeDecoder | null = null;
  static isConfigSupported = async () => ({ supported: true });
  state = 'unconfigured';
  decodeQueueSize = 0;
  constructor(readonly init: VideoDecoderInit) {
    FakeDecoder.last = this;
  }
  configure() {
    this.state = 'configured';
  }
  chunks: { init: { type: string } }[] = [];
  decode(c: { init: { type: string } }) {
    this.chunks.push(c);
  }
  close() {
    this.state = 'closed';
  }
}

beforeEach(() => {
  FakeSocket.all = [];
  vi.stubGlobal('WebSocket', FakeSocket);
  vi.stubGlobal('VideoDecoder', FakeDecoder);
  vi.stubGlobal('EncodedVideoChunk', class {
    constructor(readonly init: unknown) {}
  });
});
afterEach(() => {
  vi.unstubAllGlobals();
  document.body.innerHTML = '';
});

async function live(syncTargets?: () => string[] | undefined, inputLocked = false) {
  const w = mount(StreamCanvas, {
    props: { hostIp: '10.0.0.2', adbPort: 5555, relayPort: 40000, syncTargets, inputLocked },
    attachTo: document.body,
  });
  await flushPromises();
  const ws = FakeSocket.all[0];
  ws.open();
  ws.text({ type: 'meta', codec: 'h264', width: 720, height: 1280, deviceName: 'Sim' });
  ws.binary(Uint8Array.from([1, ...annexB(SPS_BASE, PPS_BASE, IDR)]));
  FakeDecoder.last!.init.output({ displayWidth: 720, displayHeight: 1280, timestamp: 0, close() {} } as unknown as VideoFrame);
  await flushPromises();
  const canvas = w.get('canvas').element as HTMLCanvasElement;
  canvas.getBoundingClientRect = () => ({ left: 0, top: 0, width: 360, height: 640, right: 360, bottom: 640, x: 0, y: 0, toJSON() {} });
  return { w, ws, canvas };
}
type Live = Awaited<ReturnType<typeof live>>;

describe('StreamCanvas', () => {
  it('connects to the relay, paints and reports the picture', async () => {
    const { w, ws } = await live();
    expect(ws.url).toBe('ws://127.0.0.1:40000/stream?device=10.0.0.2%3A5555&role=master');
    expect(w.emitted('meta')![0][0]).toEqual({ width: 720, height: 1280, codec: 'h264', deviceName: 'Sim' });
    expect(w.emitted('ready')).toHaveLength(1);
    expect(w.find('[data-test=stream-loading]').exists()).toBe(false);
  });

  it('turns a click, keys and navigation into control messages, with the group as targets', async () => {
    const { w, ws, canvas } = await live(() => ['10.0.0.2:5555', '10.0.0.3:5555']);
    canvas.dispatchEvent(new PointerEvent('pointerdown', { pointerId: 1, pointerType: 'mouse', clientX: 180, clientY: 320, buttons: 1, bubbles: true }));
    canvas.dispatchEvent(new PointerEvent('pointerup', { pointerId: 1, pointerType: 'mouse', clientX: 180, clientY: 320, bubbles: true }));
    w.element.dispatchEvent(new KeyboardEvent('keydown', { code: 'KeyA', key: 'a', metaKey: true, bubbles: true }));
    const targets = ['10.0.0.2:5555', '10.0.0.3:5555'];
    expect(ws.sent).toEqual([
      { op: 'touch', action: 0, pointerId: -1, x: 360, y: 640, screenWidth: 720, screenHeight: 1280, pressure: 1, buttons: 1, targets },
      { op: 'touch', action: 1, pointerId: -1, x: 360, y: 640, screenWidth: 720, screenHeight: 1280, pressure: 1, buttons: 0, targets },
      { op: 'key', action: 0, keycode: 29, metastate: 4096, targets },
    ]);
  });

  it('lifts a pressed pointer when the window loses the focus', async () => {
    const { ws, canvas } = await live();
    canvas.dispatchEvent(new PointerEvent('pointerdown', { pointerId: 3, pointerType: 'mouse', clientX: 180, clientY: 320, button: 0, buttons: 1, bubbles: true }));
    window.dispatchEvent(new Event('blur'));
    canvas.dispatchEvent(new PointerEvent('pointermove', { pointerId: 3, pointerType: 'mouse', clientX: 200, clientY: 320, button: -1, buttons: 1, bubbles: true }));
    expect(ws.sent.map((m) => [m.op, m.action, m.pointerId])).toEqual([
      ['touch', 0, -1],
      ['touch', 1, -1],
    ]);
  });

  it('shows the waiting overlay for an offline instance and releases pressed pointers', async () => {
    const { w, ws, canvas } = await live();
    canvas.dispatchEvent(new PointerEvent('pointerdown', { pointerId: 7, pointerType: 'touch', clientX: 0, clientY: 0, bubbles: true }));
    ws.text({ type: 'status', state: 'device-offline', message: '云机正在启动或ADB尚未就绪，自动等待上线' });
    await flushPromises();
    expect(w.get('[data-test=stream-loading-message]').text()).toBe('云机启动中，等待上线');
    expect(ws.sent.map((m) => [m.op, m.action, m.pointerId])).toEqual([
      ['touch', 0, 0],
      ['touch', 1, 0],
    ]);
    expect(w.emitted('status')![0]).toEqual(['device-offline', '云机正在启动或ADB尚未就绪，自动等待上线']);
  });

  describe('while the console is locked', () => {
    const tap = (canvas: HTMLCanvasElement, pointerId: number) => {
      canvas.dispatchEvent(new PointerEvent('pointerdown', { pointerId, pointerType: 'touch', clientX: 180, clientY: 320, buttons: 1, bubbles: true }));
      canvas.dispatchEvent(new PointerEvent('pointerup', { pointerId, pointerType: 'touch', clientX: 180, clientY: 320, bubbles: true }));
    };
    it.each([
      ['a tap', ({ canvas }: Live) => tap(canvas, 1)],
      ['a key', ({ w }: Live) => w.element.dispatchEvent(new KeyboardEvent('keydown', { code: 'KeyA', key: 'a', bubbles: true }))],
      ['a navigation key from the page', ({ w }: Live) => w.vm.send({ op: 'key', action: 0, keycode: 4 })],
      ['a text from the page', ({ w }: Live) => (w.vm.sendTextNow('x') ? null : w.vm.send({ op: 'setClipboard', paste: true, text: 'x' }))],
    ])('%s reaches nothing', async (_what, act) => {
      const v = await live(undefined, true);
      act(v);
      await flushPromises();
      expect(v.ws.sent).toEqual([]);
    });

    it('still resizes the stream, lifts a finger pressed when it locks, and passes input again once unlocked', async () => {
      const { w, ws, canvas } = await live();
      canvas.dispatchEvent(new PointerEvent('pointerdown', { pointerId: 2, pointerType: 'touch', clientX: 0, clientY: 0, buttons: 1, bubbles: true }));
      await w.setProps({ inputLocked: true });
      tap(canvas, 1);
      w.vm.send({ op: 'resize', maxSize: 720, maxFps: 30, bitRate: 4000000 });
      await w.setProps({ inputLocked: false });
      tap(canvas, 1);
      expect(ws.sent.map((m) => [m.op, m.action, m.pointerId])).toEqual([
        ['touch', 0, 0],
        ['touch', 1, 0],
        ['resize', undefined, undefined],
        ['touch', 0, 0],
        ['touch', 1, 0],
      ]);
    });
  });

  it('out of view decodes nothing past the keyframe of its first picture and keeps that picture, with the relay asked for no video; back in view it asks for the video and a keyframe and goes on from there', async () => {
    const w = mount(StreamCanvas, { props: { hostIp: '10.0.0.2', adbPort: 5555, relayPort: 40000, interactive: false, offView: true }, attachTo: document.body });
    await flushPromises();
    const ws = FakeSocket.all[0];
    ws.open();
    const video = (...units: Uint8Array[]) => ws.binary(Uint8Array.from([1, ...annexB(...units)]));
    const kinds = () => FakeDecoder.last!.chunks.map((c) => c.init.type);
    // The first picture's keyframe is decoded wherever the tile is (it tells the wall that the stream is up), and
    // nothing after it: the relay is asked for no more video at once.
    video(SPS_BASE, PPS_BASE, IDR);
    expect(ws.sent).toEqual([{ op: 'pauseVideo' }]);
    video(SLICE);
    FakeDecoder.last!.init.output({ displayWidth: 720, displayHeight: 1280, timestamp: 0, close() {} } as unknown as VideoFrame);
    await flushPromises();
    video(SLICE);
    video(IDR);
    expect([kinds(), w.emitted('ready')?.length, ws.sent]).toEqual([['key'], 1, [{ op: 'pauseVideo' }]]);
    await w.setProps({ offView: false });
    video(SLICE);
    video(IDR);
    video(SLICE);
    expect([kinds(), ws.sent.slice(1)]).toEqual([['key', 'key', 'delta'], [{ op: 'resumeVideo' }, { op: 'resetVideo' }]]);
    // The picture stayed up all along: no second first frame, no loading view.
    expect([w.emitted('ready')?.length, w.find('[data-test=stream-loading]').exists()]).toEqual([1, false]);
    await w.setProps({ offView: true });
    expect(ws.sent.at(-1)).toEqual({ op: 'pauseVideo' });
  });
});

describe('video the page takes', () => {
  it('tells the relay every third video message how many it has taken, audio not counted, from 0 again on a new socket; a gap told by the relay waits for a keyframe and asks for one', async () => {
    const w = mount(StreamCanvas, { props: { hostIp: '10.0.0.2', adbPort: 5555, relayPort: 40000, interactive: false }, attachTo: document.body });
    await flushPromises();
    let ws = FakeSocket.all[0];
    ws.open();
    const video = (...units: Uint8Array[]) => ws.binary(Uint8Array.from([1, ...annexB(...units)]));
    video(SPS_BASE, PPS_BASE, IDR);
    for (let i = 0; i < 6; i += 1) video(SLICE);
    ws.binary(Uint8Array.from([2, 0xaa]));
    expect(ws.taken).toEqual([3, 6]);
    const kinds = () => FakeDecoder.last!.chunks.map((c) => c.init.type);
    const before = kinds().length;
    ws.text({ type: 'videoGap' });
    video(SLICE);
    video(IDR);
    expect([kinds().slice(before), ws.sent.filter((m) => m.op === 'resetVideo').length]).toEqual([['key'], 1]);
    w.vm.reconnect();
    ws = FakeSocket.all.at(-1)!;
    ws.open();
    for (let i = 0; i < 3; i += 1) video(SLICE);
    expect(ws.taken).toEqual([3]);
    w.unmount();
  });
});

describe('keys held down on the phone', () => {
  const key = (el: Element, type: 'keydown' | 'keyup', code: string, k: string, mods: KeyboardEventInit = {}) =>
    el.dispatchEvent(new KeyboardEvent(type, { code, key: k, bubbles: true, cancelable: true, ...mods }));
  const keys = (ws: FakeSocket) => ws.sent.filter((m) => m.op === 'key').map((m) => `${m.keycode}/${m.action}`);
  let hidden = false;
  beforeEach(() => {
    hidden = false;
    vi.spyOn(document, 'hidden', 'get').mockImplementation(() => hidden);
  });

  it.each([
    ['the focus leaves the viewer', ({ w }: Live) => {
      (w.element as HTMLElement).focus();
      const elsewhere = document.body.appendChild(document.createElement('button'));
      elsewhere.focus();
    }],
    ['the window loses the focus', () => window.dispatchEvent(new Event('blur'))],
    ['the console locks', ({ w }: Live) => w.setProps({ inputLocked: true })],
    ['the window is hidden', () => {
      hidden = true;
      document.dispatchEvent(new Event('visibilitychange'));
    }],
    ['the picture turns', ({ w }: Live) => w.setProps({ rotation: 90 })],
    ['the viewer reconnects', ({ w }: Live) => w.vm.reconnect()],
    ['the viewer goes away', ({ w }: Live) => w.unmount()],
  ])('are sent up when %s, and only once', async (_what, act) => {
    const v = await live();
    key(v.w.element, 'keydown', 'ShiftLeft', 'Shift', { shiftKey: true });
    key(v.w.element, 'keydown', 'KeyA', 'A', { shiftKey: true });
    await act(v);
    await flushPromises();
    key(v.w.element, 'keyup', 'KeyA', 'A', { shiftKey: true });
    key(v.w.element, 'keyup', 'ShiftLeft', 'Shift');
    expect(keys(v.ws)).toEqual(['59/0', '29/0', '59/1', '29/1']);
  });

  it('sends a key up to the devices it went down on, and no key-up for a key it never sent down', async () => {
    let group: string[] | undefined = ['10.0.0.2:5555', '10.0.0.3:5555'];
    const { w, ws } = await live(() => group);
    key(w.element, 'keyup', 'KeyB', 'b');
    key(w.element, 'keydown', 'KeyA', 'a');
    group = undefined;
    key(w.element, 'keyup', 'KeyA', 'a');
    expect(ws.sent.filter((m) => m.op === 'key').map((m) => [m.action, m.targets])).toEqual([
      [0, ['10.0.0.2:5555', '10.0.0.3:5555']],
      [1, ['10.0.0.2:5555', '10.0.0.3:5555']],
    ]);
  });

  it('never sends the console\'s shortcuts, lets go of their modifiers, and leaves them to the page', async () => {
    const { w, ws } = await live();
    const seen: string[] = [];
    const onWindow = (e: KeyboardEvent) => seen.push(e.code);
    window.addEventListener('keydown', onWindow);
    try {
      key(w.element, 'keydown', 'AltLeft', 'Alt', { altKey: true });
      key(w.element, 'keydown', 'KeyL', '¬', { altKey: true });
      key(w.element, 'keyup', 'KeyL', '¬', { altKey: true });
      key(w.element, 'keyup', 'AltLeft', 'Alt');
      key(w.element, 'keydown', 'ControlLeft', 'Control', { ctrlKey: true });
      key(w.element, 'keydown', 'KeyK', 'k', { ctrlKey: true });
      key(w.element, 'keyup', 'KeyK', 'k', { ctrlKey: true });
      key(w.element, 'keyup', 'ControlLeft', 'Control');
      // From the computer keyboard's text area too, which keeps its other keys to itself.
      const area = w.get('[data-test=ime-capture]').element;
      key(area, 'keydown', 'KeyL', '¬', { altKey: true });
      key(area, 'keydown', 'Enter', 'Enter');
    } finally {
      window.removeEventListener('keydown', onWindow);
    }
    expect(keys(ws)).toEqual(['66/0']);
    expect(seen).toEqual(['AltLeft', 'KeyL', 'ControlLeft', 'KeyK', 'KeyL']);
  });

  type Step = [type: 'keydown' | 'keyup', code: string, key: string, mods?: KeyboardEventInit] | 'blur';
  const ctrl = { ctrlKey: true };
  it.each<[string, Step[], string[]]>([
    ['with the next key: the modifier first, then the key, with its meta state', [
      ['keydown', 'ControlLeft', 'Control', ctrl],
      ['keydown', 'ControlLeft', 'Control', { ...ctrl, repeat: true }],
      ['keydown', 'KeyA', 'a', ctrl],
      ['keyup', 'KeyA', 'a', ctrl],
      ['keyup', 'ControlLeft', 'Control'],
    ], ['113/0/4096', '29/0/4096', '29/1/4096', '113/1/0']],
    ['pressed and let go alone: its down and up on release', [
      ['keydown', 'ShiftLeft', 'Shift', { shiftKey: true }],
      ['keyup', 'ShiftLeft', 'Shift'],
    ], ['59/0/1', '59/1/0']],
    ['before the paste of the computer clipboard: never', [
      ['keydown', 'ControlLeft', 'Control', ctrl],
      ['keydown', 'KeyV', 'v', ctrl],
      ['keyup', 'KeyV', 'v', ctrl],
      ['keyup', 'ControlLeft', 'Control'],
    ], []],
    ['when the viewer lets go of the keyboard first: never', [['keydown', 'AltLeft', 'Alt', { altKey: true }], 'blur', ['keyup', 'AltLeft', 'Alt']], []],
  ])('a modifier goes out %s', async (_what, steps, want) => {
    vi.stubGlobal('navigator', { ...navigator, clipboard: { readText: async () => 'pasted' } });
    const { w, ws } = await live();
    for (const step of steps) {
      if (step === 'blur') window.dispatchEvent(new Event('blur'));
      else key(w.element, ...step);
    }
    await flushPromises();
    expect(ws.sent.filter((m) => m.op === 'key').map((m) => `${m.keycode}/${m.action}/${m.metastate}`)).toEqual(want);
  });
});
