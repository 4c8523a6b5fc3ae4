// Saving a blob as a file through the page's own download. Inside the console window the desktop layer saves it
// and tells the page how that ended (the event "download-ended"), so the page can say where it went or why it
// failed; a plain browser takes the download over and tells the page nothing.
import { isDesktop, listen, type Unlisten } from './desktop';

export const DOWNLOAD_ENDED_EVENT = 'download-ended';

// What the desktop layer reports when a download ends: `url` is the address the page downloaded.
export interface DownloadEnded {
  url: string;
  name: string;
  ok: boolean;
  path?: string;
  error?: string;
}

// Where the file went: known only inside the console window.
export interface SavedBlob {
  path?: string;
}

const DOWNLOAD_FAILED_TEXT = '下载失败';
// A plain browser reads the blob after the click has returned; nothing says when, so it is kept a while.
const BROWSER_REVOKE_MS = 1000;

function clickDownload(url: string, fileName: string): void {
  const a = document.createElement('a');
  a.href = url;
  a.download = fileName;
  // The click is the page's own, not the user's: it stops at the link, so that it does not reach the page's
  // listeners (a menu the user has open meanwhile closes on any click in the document).
  a.addEventListener('click', (e) => e.stopPropagation());
  document.body.appendChild(a);
  a.click();
  a.remove();
}

// WebKit drops a page download whose link is followed while another one is still being set up (the second
// takes the place of the first, which then never ends): the console window's downloads go one after another.
let previous: Promise<unknown> = Promise.resolve();

// Resolves once the file is saved (with its path inside the console window); rejects with the desktop layer's
// reason when it could not be saved.
export function saveBlob(blob: Blob, fileName: string): Promise<SavedBlob> {
  if (!isDesktop()) {
    const url = URL.createObjectURL(blob);
    clickDownload(url, fileName);
    setTimeout(() => URL.revokeObjectURL(url), BROWSER_REVOKE_MS);
    return Promise.resolve({});
  }
  const saving = previous.then(() => saveInConsole(blob, fileName));
  previous = saving.catch(() => undefined);
  return saving;
}

async function saveInConsole(blob: Blob, fileName: string): Promise<SavedBlob> {
  const url = URL.createObjectURL(blob);
  let unlisten: Unlisten | undefined;
  try {
    let ended: (e: DownloadEnded) => void = () => {};
    const end = new Promise<DownloadEnded>((resolve) => (ended = resolve));
    // Listening before the click: a small download can end before the next turn of the page.
    unlisten = await listen<DownloadEnded>(DOWNLOAD_ENDED_EVENT, (e) => {
      if (e.payload?.url === url) ended(e.payload);
    });
    clickDownload(url, fileName);
    const result = await end;
    if (!result.ok) throw new Error(result.error || DOWNLOAD_FAILED_TEXT);
    return { path: result.path };
  } finally {
    unlisten?.();
    // The desktop layer reads the blob while it saves it: the address is given up only once the download ended.
    URL.revokeObjectURL(url);
  }
}
