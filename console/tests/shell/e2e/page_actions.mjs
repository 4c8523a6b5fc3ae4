// What the backup runs do on the console's page through WebDriver: read its text, wait for a text, run a script
// with the box hooks at hand, look at and click elements.
export function pageActions(d) {
  const text = () => d.exec('return document.body.innerText');
  // The visible element of `css` labelled `label`.
  const clickText = (css, label) => d.click({ css, text: label });
  return {
    text,
    // Resolves to whether `want` showed within `ms`.
    waitText: (what, want, ms = 20000) =>
      d.waitFor(what, async () => ((await text()).includes(want) ? true : null), ms).then(
        () => true,
        () => false,
      ),
    // Runs `body` in the page with `B` the box hooks; its value, or its error thrown here.
    page: async (body, ...a) => {
      const r = await d.run(`const B = window.__vornaleBoxes; ${body}`, ...a);
      if (r.err !== undefined) throw new Error(r.err);
      return r.ok;
    },
    visible: (css) => d.exec(`const e = document.querySelector(arguments[0]); return !!e && e.offsetParent !== null`, css),
    disabled: (css) => d.exec(`const e = document.querySelector(arguments[0]); return !e ? null : e.disabled`, css),
    clickText,
    tap: (css) => d.click(css),
    messageBox: (label) => clickText('.el-message-box__btns button', label),
    // Closes every open drawer or dialog by its close button (`css`), the topmost first, each seen closed before
    // the next: closing one can hide another inside it. One already closing by itself is left to go.
    closeAll: async (css) => {
      const top = () =>
        d.exec(`return [...document.querySelectorAll(arguments[0])].filter((e) => e.offsetParent !== null && !e.closest('[class*="leave-active"]')).pop() ?? null`, css);
      for (let b = await top(); b; b = await top()) {
        await d.click(b);
        await d.waitFor('the overlay to close', () => d.exec(`return arguments[0].offsetParent === null`, b).catch(() => true), 10000);
      }
    },
    // Closes the toasts and waits until they have left, where a step ends: a stack of them sliding up as the oldest
    // close lies over the toolbar the next step clicks. It presses Esc, which closes every toast and the open dialog.
    toastsGone: async () => {
      await d.exec(`document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', code: 'Escape', bubbles: true }))`);
      await d.waitFor('the toasts to close', () => d.exec(`return !document.querySelector('.el-message')`), 10000);
    },
    // A backup's name typed, and nothing waited for: a click on 开始备份 straight after makes the name check itself.
    nameBackup: (name) => d.type('[data-test=backup-dialog] input[data-test=backup-name]', name),
  };
}
