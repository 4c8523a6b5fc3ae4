// What the backup runs do on the console's page through WebDriver: read its text, wait for a text, run a script
// with the box hooks at hand, look at and click elements.
export function pageActions(d) {
  const text = () => d.exec('return document.body.innerText');
  const clickText = (css, label) =>
    d.exec(`const e = [...document.querySelectorAll(arguments[0])].find((x) => x.offsetParent !== null && x.textContent.trim() === arguments[1]); if (!e) throw new Error('no ' + arguments[1]); e.click();`, css, label);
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
    // A click by the page's own event (toasts and closing overlays would take a pointer click).
    tap: (css) => d.exec(`const e = document.querySelector(arguments[0]); if (!e) throw new Error('no ' + arguments[0]); e.click();`, css),
    messageBox: (label) => clickText('.el-message-box__btns button', label),
  };
}
