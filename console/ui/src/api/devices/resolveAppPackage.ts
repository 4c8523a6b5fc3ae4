// Turns a typed app name ("微信", "WeChat", "b站") into its package, for pages that launch an app by name.

export interface AppNameRow {
  name: string;
  pkg: string;
  keywords: string[];
}

export const APP_NAME_TABLE: readonly AppNameRow[] = [
  { name: '小红书', pkg: 'com.xingin.xhs', keywords: ['小红书', 'redbook', 'xhs', 'xingin'] },
  { name: '抖音', pkg: 'com.ss.android.ugc.aweme', keywords: ['抖音', 'douyin', 'tiktok', 'aweme'] },
  { name: '快手', pkg: 'com.smile.gifmaker', keywords: ['快手', 'ks', 'gifmaker'] },
  { name: '微信', pkg: 'com.tencent.mm', keywords: ['微信', 'wechat', 'wx'] },
  { name: 'QQ', pkg: 'com.tencent.mobileqq', keywords: ['qq', 'tencent'] },
  { name: '淘宝', pkg: 'com.taobao.taobao', keywords: ['淘宝', 'taobao'] },
  { name: '拼多多', pkg: 'com.xunmeng.pinduoduo', keywords: ['拼多多', 'pdd', 'pinduoduo'] },
  { name: '微博', pkg: 'com.sina.weibo', keywords: ['微博', 'weibo'] },
  { name: '哔哩哔哩', pkg: 'tv.danmaku.bili', keywords: ['b站', 'bilibili', 'bili'] },
  { name: '知乎', pkg: 'com.zhihu.android', keywords: ['知乎', 'zhihu'] },
  { name: '美团', pkg: 'com.sankuai.meituan', keywords: ['美团', 'meituan'] },
  { name: '京东', pkg: 'com.jingdong.app.mall', keywords: ['京东', 'jd'] },
  { name: '设置', pkg: 'com.android.settings', keywords: ['设置', 'settings'] },
  { name: 'Chrome', pkg: 'com.android.chrome', keywords: ['chrome', '谷歌浏览器', '浏览器'] },
];

// Exact keyword first (table order), then a keyword containing the text when it has two characters or more.
export function resolveAppPackage(typed: string): string | null {
  const text = (typed ?? '').trim().toLowerCase();
  if (!text) return null;
  const exact = APP_NAME_TABLE.find((r) => r.keywords.includes(text));
  if (exact) return exact.pkg;
  if ([...text].length < 2) return null;
  const partial = APP_NAME_TABLE.find((r) => r.keywords.some((k) => k.includes(text)));
  return partial ? partial.pkg : null;
}
