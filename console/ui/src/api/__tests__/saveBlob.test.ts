import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installShell, removeShell } from '../../test/fakeShell';
import { DOWNLOAD_ENDED_EVENT, saveBlob } from '../saveBlob';

const clicks: { href: string; download: string }[] = [];
let made = 0;

beforeEach(() => {
  clicks.length = 0;
  made = 0;
  vi.spyOn(HTMLAnchorElement.prototype, 'click').mockImplementation(function (this: HTMLAnchorElement) {
    clicks.push({ href: this.getAttribute('href') ?? '', download: this.download });
  });
  URL.createObjectURL = vi.fn(() => `blob:app://localhost/${++made}`);
  URL.revokeObjectURL = vi.fn();
});

afterEach(() => {
  removeShell();
  vi.restoreAllMocks();
  vi.useRealTimers();
});

const blob = () => new Blob(['jpeg'], { type: 'image/jpeg' });
// Lets the listener be registered and the link be clicked.
const settle = () => new Promise((r) => setTimeout(r, 0));

describe('saving a blob in the console window', () => {
  it('waits for the end of its own download, and keeps the blob until then', async () => {
    const shell = installShell(() => null);
    const saving = saveBlob(blob(), 'p1-screenshot.jpg');
    let result: unknown;
    void saving.then((r) => (result = r));
    await settle();
    expect(clicks).toEqual([{ href: 'blob:app://localhost/1', download: 'p1-screenshot.jpg' }]);
    // Another download of the same name ending is not this one.
    shell.fire(DOWNLOAD_ENDED_EVENT, { url: 'blob:app://localhost/9', name: 'p1-screenshot.jpg', ok: true, path: '/x' });
    await settle();
    expect(result).toBeUndefined();
    expect(URL.revokeObjectURL).not.toHaveBeenCalled();
    shell.fire(DOWNLOAD_ENDED_EVENT, { url: 'blob:app://localhost/1', name: 'p1-screenshot.jpg', ok: true, path: '/home/u/Downloads/p1-screenshot (1).jpg' });
    expect(await saving).toEqual({ path: '/home/u/Downloads/p1-screenshot (1).jpg' });
    expect(URL.revokeObjectURL).toHaveBeenCalledWith('blob:app://localhost/1');
    expect(shell.listening(DOWNLOAD_ENDED_EVENT)).toBe(0);
  });

  it.each([
    ['the reason', 'Could not create the download folder /root/file/Downloads: Not a directory', 'Could not create the download folder /root/file/Downloads: Not a directory'],
    ['a general text without one', '', '下载失败'],
  ])('fails with %s when the download failed', async (_n, error, text) => {
    const shell = installShell(() => null);
    const saving = saveBlob(blob(), 'p1-screenshot.jpg');
    await settle();
    shell.fire(DOWNLOAD_ENDED_EVENT, { url: 'blob:app://localhost/1', name: 'p1-screenshot.jpg', ok: false, error });
    await expect(saving).rejects.toThrow(text);
    expect(URL.revokeObjectURL).toHaveBeenCalledWith('blob:app://localhost/1');
    expect(shell.listening(DOWNLOAD_ENDED_EVENT)).toBe(0);
  });
});

describe('two blobs saved at one moment in the console window', () => {
  it('follow the second link only once the first download has ended', async () => {
    const shell = installShell(() => null);
    const first = saveBlob(blob(), 'p1-screenshot.jpg');
    const second = saveBlob(blob(), 'p1-screenshot.jpg');
    await settle();
    expect(clicks.map((c) => c.href)).toEqual(['blob:app://localhost/1']);
    shell.fire(DOWNLOAD_ENDED_EVENT, { url: 'blob:app://localhost/1', name: 'p1-screenshot.jpg', ok: false, error: 'Not a directory' });
    await expect(first).rejects.toThrow('Not a directory');
    await settle();
    // A failed one does not hold up the next.
    expect(clicks.map((c) => c.href)).toEqual(['blob:app://localhost/1', 'blob:app://localhost/2']);
    shell.fire(DOWNLOAD_ENDED_EVENT, { url: 'blob:app://localhost/2', name: 'p1-screenshot.jpg', ok: true, path: '/d/p1-screenshot.jpg' });
    expect(await second).toEqual({ path: '/d/p1-screenshot.jpg' });
  });
});

describe('the link a download follows', () => {
  it('keeps its click to itself, so that no menu open meanwhile closes', async () => {
    vi.mocked(HTMLAnchorElement.prototype.click).mockImplementation(function (this: HTMLAnchorElement) {
      this.dispatchEvent(new MouseEvent('click', { bubbles: true, cancelable: true }));
    });
    const onDocument = vi.fn();
    document.addEventListener('click', onDocument);
    try {
      await saveBlob(blob(), 'p1-screenshot.jpg');
    } finally {
      document.removeEventListener('click', onDocument);
    }
    expect(onDocument).not.toHaveBeenCalled();
  });
});

describe('saving a blob in a plain browser', () => {
  it('hands the link to the browser and knows no path', async () => {
    vi.useFakeTimers();
    expect(await saveBlob(blob(), 'p1-screenshot.jpg')).toEqual({});
    expect(clicks).toEqual([{ href: 'blob:app://localhost/1', download: 'p1-screenshot.jpg' }]);
    expect(URL.revokeObjectURL).not.toHaveBeenCalled();
    vi.runAllTimers();
    expect(URL.revokeObjectURL).toHaveBeenCalledWith('blob:app://localhost/1');
  });
});
