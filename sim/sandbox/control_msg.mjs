// Screen-server control messages as the server reads them (big-endian, the type byte first, no
// length prefix: the type fixes the layout, text messages carry their own length).
//
//    0 key       action(1) keycode(4) repeat(4) meta(4)          14
//    1 text      len(4) utf8                                     5+n
//    2 touch     action(1) pointer(8) x(4) y(4) w(2) h(2)
//                pressure(2, u16 fixed point) actionButton(4) buttons(4)   32
//    3 scroll    x(4) y(4) w(2) h(2) h(2) v(2) (i16 fixed point, ±16 = ±1) buttons(4)   21
//    4 back/screen on action(1)  2    5 6 7 panels  1    8 get clipboard copyKey(1)  2
//    9 set clipboard sequence(8) paste(1) len(4) utf8                    14+n
//   10 display power on(1)  2    11 rotate  1    17 reset video  1
//   23 reset video (shared build)  1    26 stream options maxSize(2) maxFps(2) bitRate(4)  9

function fixedToFloat(u16) {
  return u16 === 0xffff ? 1 : u16 / 65536;
}

function fixedToSigned(i16) {
  return i16 === 0x7fff ? 1 : i16 / 32768;
}

// Returns { msg, used } or { used: 0 } when incomplete, or { error } for an unknown type.
export function decodeControl(b, sharedBuild) {
  if (!b.length) return { used: 0 };
  const type = b[0];
  const need = (n) => b.length >= n;
  const text = (at) => {
    if (!need(at + 4)) return null;
    const len = b.readUInt32BE(at);
    if (!need(at + 4 + len)) return null;
    return { len, text: b.toString('utf8', at + 4, at + 4 + len), end: at + 4 + len };
  };
  switch (type) {
    case 0:
      if (!need(14)) return { used: 0 };
      return { used: 14, msg: { type, name: 'inject_keycode', action: b[1], keycode: b.readInt32BE(2), repeat: b.readUInt32BE(6), metaState: b.readUInt32BE(10) } };
    case 1: {
      const t = text(1);
      if (!t) return { used: 0 };
      return { used: t.end, msg: { type, name: 'inject_text', length: t.len, text: t.text } };
    }
    case 2:
      if (!need(32)) return { used: 0 };
      return {
        used: 32,
        msg: {
          type, name: 'inject_touch', action: b[1], pointerId: b.readBigUInt64BE(2).toString(),
          x: b.readInt32BE(10), y: b.readInt32BE(14), screenWidth: b.readUInt16BE(18), screenHeight: b.readUInt16BE(20),
          pressureRaw: b.readUInt16BE(22), pressure: fixedToFloat(b.readUInt16BE(22)),
          actionButton: b.readUInt32BE(24), buttons: b.readUInt32BE(28),
        },
      };
    case 3:
      if (!need(21)) return { used: 0 };
      return {
        used: 21,
        msg: {
          type, name: 'inject_scroll', x: b.readInt32BE(1), y: b.readInt32BE(5), screenWidth: b.readUInt16BE(9), screenHeight: b.readUInt16BE(11),
          hscrollRaw: b.readInt16BE(13), vscrollRaw: b.readInt16BE(15),
          hscroll: fixedToSigned(b.readInt16BE(13)) * 16, vscroll: fixedToSigned(b.readInt16BE(15)) * 16, buttons: b.readUInt32BE(17),
        },
      };
    case 4:
      if (!need(2)) return { used: 0 };
      return { used: 2, msg: { type, name: 'back_or_screen_on', action: b[1] } };
    case 5: return { used: 1, msg: { type, name: 'expand_notification_panel' } };
    case 6: return { used: 1, msg: { type, name: 'expand_settings_panel' } };
    case 7: return { used: 1, msg: { type, name: 'collapse_panels' } };
    case 8:
      if (!need(2)) return { used: 0 };
      return { used: 2, msg: { type, name: 'get_clipboard', copyKey: b[1] } };
    case 9: {
      if (!need(10)) return { used: 0 };
      const t = text(10);
      if (!t) return { used: 0 };
      return { used: t.end, msg: { type, name: 'set_clipboard', sequence: b.readBigUInt64BE(1).toString(), paste: b[9], length: t.len, text: t.text } };
    }
    case 10:
      if (!need(2)) return { used: 0 };
      return { used: 2, msg: { type, name: 'set_display_power', on: b[1] } };
    case 11: return { used: 1, msg: { type, name: 'rotate_device' } };
    case 17: return { used: 1, msg: { type, name: 'reset_video' } };
    case 23:
      if (!sharedBuild) return { error: type };
      return { used: 1, msg: { type, name: 'reset_video_shared' } };
    case 26:
      if (!sharedBuild) return { error: type };
      if (!need(9)) return { used: 0 };
      return { used: 9, msg: { type, name: 'stream_options', maxSize: b.readUInt16BE(1), maxFps: b.readUInt16BE(3), videoBitRate: b.readUInt32BE(5) } };
    default:
      return { error: type };
  }
}
