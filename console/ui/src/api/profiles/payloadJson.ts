// Checking and rewriting the JSON text of a V2 profile. Validity is the engine's own parse; when it fails, a
// scanner of ours finds the first fault with its position, because engines word and place errors differently.
// Rewrites copy every untouched value's source text (key order, number texts, escapes), so formatting changes
// only white space and a write-back changes only the strings edited in the form.
import { parseTree, type Node } from 'jsonc-parser';

export const MAX_DEPTH = 64;

export interface JsonFault {
  message: string;
  offset?: number;
  line?: number;
  column?: number;
}

export interface JsonCheck {
  ok: boolean;
  empty: boolean;
  isObject: boolean;
  keyCount: number;
  value?: unknown;
  error?: JsonFault;
}

const T = {
  rawBreak: '字符串里不能直接换行（需要转义 \\n）',
  unclosedString: '字符串没有闭合的引号',
  unexpected: (c: string) => `意外的字符 ${JSON.stringify(c)}`,
  tooDeep: '嵌套过深',
  eof: '内容意外结束（可能少了收尾的括号或引号)',
  objectOpen: '对象没有闭合的 }',
  objectComma: '多了一个逗号（最后一个属性后面不能有逗号)',
  keyNotString: '属性名必须是双引号字符串',
  colon: "属性名后面要有 ':'",
  objectSep: "属性之间要有 ',' 或收尾的 '}'",
  arrayOpen: '数组没有闭合的 ]',
  arrayComma: '多了一个逗号（最后一个元素后面不能有逗号)',
  arraySep: "元素之间要有 ',' 或收尾的 ']'",
  number: '数字格式不对',
  leadingZero: '数字不能有多余的前导零',
  fraction: '小数点后要有数字',
  exponent: '指数部分要有数字',
  trailing: (c: string) => `内容结束后还有多余字符 ${c}`,
};

class Fault extends Error {
  constructor(
    message: string,
    readonly offset: number,
  ) {
    super(message);
  }
}

const isWs = (c: string) => c === ' ' || c === '\t' || c === '\n' || c === '\r';
const isDigit = (c: string | undefined) => c !== undefined && c >= '0' && c <= '9';

// Walks the text and throws the first fault; returns normally when it finds none.
function scan(text: string): void {
  let i = 0;
  const ws = () => {
    while (i < text.length && isWs(text[i])) i++;
  };
  const string = () => {
    const open = i++;
    for (;;) {
      if (i >= text.length) throw new Fault(T.unclosedString, open);
      const c = text[i];
      if (c === '\\') i += 2;
      else if (c === '\n' || c === '\r') throw new Fault(T.rawBreak, open);
      else if (c === '"') {
        i++;
        return;
      } else i++;
    }
  };
  const number = () => {
    const start = i;
    if (text[i] === '-') i++;
    if (!isDigit(text[i])) throw new Fault(T.number, start);
    if (text[i] === '0' && isDigit(text[i + 1])) throw new Fault(T.leadingZero, i);
    while (isDigit(text[i])) i++;
    if (text[i] === '.') {
      i++;
      if (!isDigit(text[i])) throw new Fault(T.fraction, i);
      while (isDigit(text[i])) i++;
    }
    if (text[i] === 'e' || text[i] === 'E') {
      i++;
      if (text[i] === '+' || text[i] === '-') i++;
      if (!isDigit(text[i])) throw new Fault(T.exponent, i);
      while (isDigit(text[i])) i++;
    }
  };
  const value = (depth: number): void => {
    ws();
    if (i >= text.length) throw new Fault(T.eof, i);
    const c = text[i];
    if (c === '{' || c === '[') {
      if (depth + 1 > MAX_DEPTH) throw new Fault(T.tooDeep, i);
      return c === '{' ? object(depth + 1) : array(depth + 1);
    }
    if (c === '"') return string();
    if (c === '-' || isDigit(c)) return number();
    for (const word of ['true', 'false', 'null']) {
      if (text.startsWith(word, i)) {
        i += word.length;
        return;
      }
    }
    throw new Fault(T.unexpected(String.fromCodePoint(text.codePointAt(i) as number)), i);
  };
  const object = (depth: number) => {
    i++;
    ws();
    if (text[i] === '}') {
      i++;
      return;
    }
    for (;;) {
      ws();
      if (i >= text.length) throw new Fault(T.objectOpen, i);
      if (text[i] !== '"') throw new Fault(T.keyNotString, i);
      string();
      ws();
      if (text[i] !== ':') throw new Fault(T.colon, i);
      i++;
      value(depth);
      ws();
      if (i >= text.length) throw new Fault(T.objectOpen, i);
      if (text[i] === '}') {
        i++;
        return;
      }
      if (text[i] !== ',') throw new Fault(T.objectSep, i);
      const comma = i++;
      ws();
      if (text[i] === '}') throw new Fault(T.objectComma, comma);
    }
  };
  const array = (depth: number) => {
    i++;
    ws();
    if (text[i] === ']') {
      i++;
      return;
    }
    for (;;) {
      value(depth);
      ws();
      if (i >= text.length) throw new Fault(T.arrayOpen, i);
      if (text[i] === ']') {
        i++;
        return;
      }
      if (text[i] !== ',') throw new Fault(T.arraySep, i);
      const comma = i++;
      ws();
      if (text[i] === ']') throw new Fault(T.arrayComma, comma);
      if (i >= text.length) throw new Fault(T.arrayOpen, i);
    }
  };
  value(0);
  ws();
  if (i < text.length) throw new Fault(T.trailing(String.fromCodePoint(text.codePointAt(i) as number)), i);
}

/** Line (from 1) and column (characters since the last line break, from 1) of an offset. */
export function position(text: string, offset: number): { line: number; column: number } {
  const before = text.slice(0, offset);
  const lastBreak = before.lastIndexOf('\n');
  return { line: before.split('\n').length, column: offset - lastBreak };
}

/** The first fault the scanner finds, with its position in `text`; null when it finds none. */
export function findFault(text: string): JsonFault | null {
  try {
    scan(text);
    return null;
  } catch (e) {
    if (!(e instanceof Fault)) throw e;
    return { message: e.message, offset: e.offset, ...position(text, e.offset) };
  }
}

const isPlainObject = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);

/** Checks a profile text. Positions refer to the text as given (leading blanks count). */
export function checkJson(text: string): JsonCheck {
  if (!text.trim()) return { ok: false, empty: true, isObject: false, keyCount: 0, error: { message: '内容为空' } };
  try {
    const value = JSON.parse(text) as unknown;
    const isObject = isPlainObject(value);
    return { ok: true, empty: false, isObject, keyCount: isObject ? Object.keys(value).length : 0, value };
  } catch (e) {
    const fault = findFault(text) ?? { message: e instanceof Error ? e.message : String(e ?? '') };
    return { ok: false, empty: false, isObject: false, keyCount: 0, error: fault };
  }
}

/** The one-line description shown under the editor and on 校验. */
export function describeJson(c: JsonCheck): string {
  if (c.ok) return c.isObject ? `语法正确 · ${c.keyCount} 个键` : '语法正确,但顶层不是对象 —— cmd=15 的 custom 需要一个 JSON 对象';
  return describeFault(c.error);
}

export function describeFault(f: JsonFault | undefined): string {
  const at = f?.line !== undefined && f.column !== undefined ? `（第 ${f.line} 行第 ${f.column} 列）` : '';
  return `JSON 语法错误${at}:${f?.message || '格式错误'}`;
}

/** The indentation of rewritten text, taken from the first indented line. */
export function detectIndent(text: string): string {
  for (const line of text.split(/\r?\n/)) {
    const m = /^([ \t]+)\S/.exec(line);
    if (!m) continue;
    if (m[1].includes('\t')) return '\t';
    return m[1].length >= 4 ? '    ' : '  ';
  }
  return '  ';
}

// A property's replacement: a new value as JSON source text, or null to drop the property.
type Replace = (key: string, node: Node) => string | null | undefined;

/** Prints a tree from its source text: `indent` null prints compactly. */
export function printNode(text: string, node: Node, indent: string | null, depth = 0, replace?: Replace): string {
  const src = (n: Node) => text.slice(n.offset, n.offset + n.length);
  const nl = (d: number) => (indent === null ? '' : '\n' + indent.repeat(d));
  const colon = indent === null ? ':' : ': ';
  if (node.type === 'object') {
    const parts: string[] = [];
    for (const prop of node.children ?? []) {
      const [k, v] = prop.children ?? [];
      if (!k || !v) continue;
      const r = depth === 0 && replace ? replace(k.value as string, v) : undefined;
      if (r === null) continue;
      parts.push(src(k) + colon + (r ?? printNode(text, v, indent, depth + 1)));
    }
    return parts.length ? `{${parts.map((p) => nl(depth + 1) + p).join(',')}${nl(depth)}}` : '{}';
  }
  if (node.type === 'array') {
    const items = (node.children ?? []).map((c) => printNode(text, c, indent, depth + 1));
    return items.length ? `[${items.map((p) => nl(depth + 1) + p).join(',')}${nl(depth)}]` : '[]';
  }
  return src(node);
}

/** The tree of a text that JSON.parse accepts. */
export function treeOf(text: string): Node | undefined {
  return parseTree(text, [], { disallowComments: true, allowTrailingComma: false }) ?? undefined;
}

export type Rewrite = { ok: true; text: string } | { ok: false; reason: string };

/** Formats an object with the text's own indentation, keeping key order and every value's text. */
export function formatJson(text: string): Rewrite {
  const c = checkJson(text);
  if (!c.ok) return { ok: false, reason: describeJson(c) };
  if (!c.isObject) return { ok: false, reason: '顶层不是 JSON 对象,无法格式化' };
  const tree = treeOf(text);
  if (!tree) return { ok: false, reason: describeJson(c) };
  return { ok: true, text: printNode(text, tree, detectIndent(text)) };
}

/**
 * Writes the form's text fields into the JSON: blank fields drop their key, changed ones replace the value,
 * unchanged and non-form keys keep their source text, new non-blank fields are added at the end.
 */
export function writeBack(text: string, fields: Record<string, string>): Rewrite {
  const c = checkJson(text);
  if (!c.ok) return { ok: false, reason: describeJson(c) };
  if (!c.isObject) return { ok: false, reason: '顶层不是 JSON 对象,无法回写' };
  const tree = treeOf(text);
  if (!tree) return { ok: false, reason: describeJson(c) };
  const indent = detectIndent(text);
  const seen = new Set<string>();
  let body = printNode(text, tree, indent, 0, (key, node) => {
    if (!Object.prototype.hasOwnProperty.call(fields, key)) return undefined;
    seen.add(key);
    const v = fields[key];
    if (!v.trim()) return null;
    return node.type === 'string' && node.value === v ? undefined : JSON.stringify(v);
  });
  const added = Object.entries(fields).filter(([k, v]) => !seen.has(k) && v.trim());
  if (added.length) {
    const extra = added.map(([k, v]) => `${JSON.stringify(k)}: ${JSON.stringify(v)}`);
    body = body === '{}' ? '{}' : body.slice(0, body.lastIndexOf('\n'));
    body = body === '{}' ? `{${extra.map((p) => `\n${indent}${p}`).join(',')}\n}` : `${body},${extra.map((p) => `\n${indent}${p}`).join(',')}\n}`;
  }
  return { ok: true, text: body };
}

/** Top-level keys of an object text with their values, for the form (non-object: null). */
export function topLevel(text: string): Record<string, unknown> | null {
  const c = checkJson(text);
  return c.ok && c.isObject ? (c.value as Record<string, unknown>) : null;
}
