import { describe, expect, it } from 'vitest';
import { checkJson, describeJson, detectIndent, findFault, formatJson, writeBack } from '../payloadJson';

const deep = (n: number) => '['.repeat(n) + ']'.repeat(n);

describe('JSON check', () => {
  it.each([
    ['{"a":1,}', 1, 7, '多了一个逗号（最后一个属性后面不能有逗号)'],
    ['{\n  "a": "x\ny"\n}', 2, 8, '字符串里不能直接换行（需要转义 \\n）'],
    ['{"a": "x', 1, 7, '字符串没有闭合的引号'],
    ['{"a": x}', 1, 7, '意外的字符 "x"'],
    ['{"a": 1', 1, 8, '对象没有闭合的 }'],
    ['{"a": ', 1, 7, '内容意外结束（可能少了收尾的括号或引号)'],
    ['{a: 1}', 1, 2, '属性名必须是双引号字符串'],
    ['{"a" 1}', 1, 6, "属性名后面要有 ':'"],
    ['{"a": 1 "b": 2}', 1, 9, "属性之间要有 ',' 或收尾的 '}'"],
    ['[1, 2', 1, 6, '数组没有闭合的 ]'],
    ['[1, 2,]', 1, 6, '多了一个逗号（最后一个元素后面不能有逗号)'],
    ['[1 2]', 1, 4, "元素之间要有 ',' 或收尾的 ']'"],
    ['[-x]', 1, 2, '数字格式不对'],
    ['[012]', 1, 2, '数字不能有多余的前导零'],
    ['[1.]', 1, 4, '小数点后要有数字'],
    ['[1e]', 1, 4, '指数部分要有数字'],
    ['{} x', 1, 4, '内容结束后还有多余字符 x'],
    [deep(65).slice(0, 66), 1, 65, '嵌套过深'],
  ])('%j → line %i column %i: %s', (text, line, column, message) => {
    const c = checkJson(text);
    expect(c.ok).toBe(false);
    expect(c.error).toMatchObject({ message, line, column });
  });

  it('describes results, falls back to the engine on faults the scanner does not see', () => {
    expect(describeJson(checkJson('{"a":1,}'))).toBe('JSON 语法错误（第 1 行第 7 列）:多了一个逗号（最后一个属性后面不能有逗号)');
    expect(describeJson(checkJson('{"a":1,"b":[2]}'))).toBe('语法正确 · 2 个键');
    expect(describeJson(checkJson('[1]'))).toBe('语法正确,但顶层不是对象 —— cmd=15 的 custom 需要一个 JSON 对象');
    expect(checkJson(' \n ')).toMatchObject({ ok: false, empty: true, error: { message: '内容为空' } });
    expect(checkJson(deep(65)).ok).toBe(true);
    const badEscape = checkJson('{"a":"\\q"}');
    expect(findFault('{"a":"\\q"}')).toBeNull();
    expect(badEscape.error?.line).toBeUndefined();
    expect(describeJson(badEscape)).toMatch(/^JSON 语法错误:./);
    expect(checkJson('null')).toMatchObject({ ok: true, isObject: false });
  });

  it.each([
    ['{\n\t"a": 1\n}', '\t'],
    ['{\n      "a": 1\n}', '    '],
    ['{\n   "a": 1\n}', '  '],
    ['{"a":1}', '  '],
  ])('indentation of %j', (text, indent) => expect(detectIndent(text)).toBe(indent));
});

describe('JSON rewrite', () => {
  it('formats keeping tabs, key order, number texts and escapes', () => {
    const text = '{\n\t"2": 1.50, "1": 89860012345678901234,\n"s": "\\u4e2d", "e": {}, "l": [1, {"x": -0.0e+0}]}';
    const r = formatJson(text);
    expect(r).toEqual({ ok: true, text: '{\n\t"2": 1.50,\n\t"1": 89860012345678901234,\n\t"s": "\\u4e2d",\n\t"e": {},\n\t"l": [\n\t\t1,\n\t\t{\n\t\t\t"x": -0.0e+0\n\t\t}\n\t]\n}' });
    expect(formatJson('[1]')).toEqual({ ok: false, reason: '顶层不是 JSON 对象,无法格式化' });
    expect(formatJson('{"a":1,}')).toMatchObject({ ok: false, reason: expect.stringContaining('第 1 行第 7 列') });
  });

  it('writes form fields back: blank drops, changed replaces, the rest keeps its text, new keys go last', () => {
    const text = '{\n  "imei": "1",\n  "apps": [1, 2],\n  "btname": "\\u0041",\n  "n": 1.50,\n  "gone": "x"\n}';
    const r = writeBack(text, { imei: '35', btname: 'A', gone: ' ', wifiName: 'w"1', oaid: '' });
    expect(r).toEqual({ ok: true, text: '{\n  "imei": "35",\n  "apps": [\n    1,\n    2\n  ],\n  "btname": "\\u0041",\n  "n": 1.50,\n  "wifiName": "w\\"1"\n}' });
    expect(writeBack('{"a":"x"}', { a: '' })).toEqual({ ok: true, text: '{}' });
    expect(writeBack('{}', { a: 'y' })).toEqual({ ok: true, text: '{\n  "a": "y"\n}' });
    expect(writeBack('"s"', {})).toEqual({ ok: false, reason: '顶层不是 JSON 对象,无法回写' });
  });
});
