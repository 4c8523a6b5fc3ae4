// The languages and countries an instance can be set to, with their Chinese names and each country's default
// language (kept exactly as the instance image's own dictionary pairs them).
const LANGUAGE_TABLE = `af 南非荷兰语|am 阿姆哈拉语|ar 阿拉伯语|az 阿塞拜疆语|be 白俄罗斯语|bem 本巴语|bg 保加利亚语|bn 孟加拉语|ca 加泰罗尼亚语|cs 捷克语|cy 威尔士语|da 丹麦语|de 德语|dje 哲尔马语|dz 宗卡语|el 希腊语|en 英语|es 西班牙语|et 爱沙尼亚语|eu 巴斯克语|ff 富拉语|fi 芬兰语|fo 法罗语|fr 法语|fur 弗留利语|gsw 瑞士德语|guz 古西语|ha 豪萨语|hi 印地语|hr 克罗地亚语|hsb 上索布语|hu 匈牙利语|hy 亚美尼亚语|in 印度尼西亚语|is 冰岛语|it 意大利语|ja 日语|kab 卡拜尔语|kde 马孔德语|kea 佛得角克里奥尔语|khq 西桑海语|kk 哈萨克语|kkj 卡库语|km 高棉语|ko 韩语|ky 柯尔克孜语|lb 卢森堡语|lg 卢干达语|ln 林加拉语|lo 老挝语|lt 立陶宛语|lv 拉脱维亚语|mk 马其顿语|mn 蒙古语|ms 马来语|my 缅甸语|mzn 马赞德兰语|ne 尼泊尔语|nl 荷兰语|nn 挪威尼诺斯克语|os 奥塞梯语|pa 旁遮普语|pl 波兰语|pt 葡萄牙语|qu 克丘亚语|rm 罗曼什语|ro 罗马尼亚语|ru 俄语|se 北萨米语|seh 塞纳语|sg 桑戈语|si 僧伽罗语|sk 斯洛伐克语|so 索马里语|sq 阿尔巴尼亚语|sr 塞尔维亚语|th 泰语|tr 土耳其语|uk 乌克兰语|uz 乌兹别克语|vai 瓦伊语|vi 越南语|zh 中文`;

const COUNTRY_TABLE = `AD 安道尔 ca|AE 阿联酋 ar|AF 阿富汗 uz|AG 安提瓜和巴布达 en|AI 安圭拉 en|AL 阿尔巴尼亚 sq|AM 亚美尼亚 hy|AO 安哥拉 ln|AR 阿根廷 es|AS 美属萨摩亚 en|AT 奥地利 en|AU 澳大利亚 en|AW 阿鲁巴 nl|AZ 阿塞拜疆 az|BA 波黑 sr|BB 巴巴多斯 en|BD 孟加拉国 bn|BE 比利时 de|BF 布基纳法索 fr|BG 保加利亚 bg|BH 巴林 ar|BI 布隆迪 fr|BJ 贝宁 fr|BM 百慕大 en|BN 文莱 ms|BO 玻利维亚 qu|BR 巴西 pt|BS 巴哈马 en|BT 不丹 dz|BY 白俄罗斯 be|BZ 伯利兹 en|CA 加拿大 en|CD 刚果（金） fr|CF 中非 sg|CG 刚果（布） ln|CH 瑞士 rm|CI 科特迪瓦 fr|CK 库克群岛 en|CL 智利 es|CM 喀麦隆 kkj|CN 中国 zh|CO 哥伦比亚 es|CR 哥斯达黎加 es|CU 古巴 es|CV 佛得角 kea|CW 库拉索 nl|CY 塞浦路斯 en|CZ 捷克 cs|DE 德国 hsb|DJ 吉布提 so|DK 丹麦 en|DM 多米尼克 en|DO 多米尼加 es|DZ 阿尔及利亚 kab|EC 厄瓜多尔 es|EE 爱沙尼亚 et|EG 埃及 ar|ER 厄立特里亚 en|ES 西班牙 eu|ET 埃塞俄比亚 am|FI 芬兰 fi|FJ 斐济 en|FK 福克兰群岛 en|FM 密克罗尼西亚 en|FO 法罗群岛 fo|FR 法国 fr|GA 加蓬 fr|GB 英国 cy|GD 格林纳达 en|GE 格鲁吉亚 os|GF 法属圭亚那 fr|GH 加纳 en|GI 直布罗陀 en|GL 格陵兰 da|GM 冈比亚 en|GN 几内亚 ff|GQ 赤道几内亚 es|GR 希腊 el|GT 危地马拉 es|GU 关岛 en|GW 几内亚比绍 pt|GY 圭亚那 en|HK 中国香港 zh|HN 洪都拉斯 es|HR 克罗地亚 hr|HT 海地 fr|HU 匈牙利 hu|ID 印度尼西亚 in|IE 爱尔兰 en|IN 印度 hi|IQ 伊拉克 ar|IR 伊朗 mzn|IS 冰岛 is|IT 意大利 fur|JM 牙买加 en|JO 约旦 ar|JP 日本 ja|KE 肯尼亚 guz|KG 吉尔吉斯斯坦 ky|KH 柬埔寨 km|KI 基里巴斯 en|KM 科摩罗 ar|KN 圣基茨和尼维斯 en|KP 朝鲜 ko|KR 韩国 ko|KW 科威特 ar|KY 开曼群岛 en|KZ 哈萨克斯坦 kk|LA 老挝 lo|LB 黎巴嫩 ar|LC 圣卢西亚 en|LI 列支敦士登 gsw|LK 斯里兰卡 si|LR 利比里亚 vai|LT 立陶宛 lt|LU 卢森堡 lb|LV 拉脱维亚 lv|LY 利比亚 ar|MA 摩洛哥 fr|MC 摩纳哥 fr|MD 摩尔多瓦 ru|ME 黑山 sr|MG 马达加斯加 en|MH 马绍尔群岛 en|MK 北马其顿 mk|ML 马里 khq|MM 缅甸 my|MN 蒙古 mn|MO 中国澳门 en|MP 北马里亚纳群岛 en|MQ 马提尼克 fr|MR 毛里塔尼亚 ar|MS 蒙特塞拉特 en|MT 马耳他 en|MU 毛里求斯 fr|MX 墨西哥 es|MY 马来西亚 en|MZ 莫桑比克 seh|NC 新喀里多尼亚 fr|NE 尼日尔 dje|NG 尼日利亚 ha|NI 尼加拉瓜 es|NL 荷兰 nl|NO 挪威 nn|NP 尼泊尔 ne|NR 瑙鲁 en|NU 纽埃 en|NZ 新西兰 en|OM 阿曼 ar|PA 巴拿马 es|PE 秘鲁 qu|PF 法属波利尼西亚 fr|PG 巴布亚新几内亚 en|PH 菲律宾 en|PK 巴基斯坦 pa|PL 波兰 pl|PM 圣皮埃尔和密克隆 fr|PR 波多黎各 en|PS 巴勒斯坦 ar|PT 葡萄牙 pt|PW 帕劳 en|PY 巴拉圭 es|QA 卡塔尔 ar|RE 留尼汪 fr|RO 罗马尼亚 ro|RS 塞尔维亚 sr|RU 俄罗斯 os|RW 卢旺达 en|SA 沙特阿拉伯 ar|SB 所罗门群岛 en|SC 塞舌尔 en|SD 苏丹 en|SE 瑞典 se|SG 新加坡 en|SI 斯洛文尼亚 en|SK 斯洛伐克 sk|SL 塞拉利昂 en|SM 圣马力诺 it|SN 塞内加尔 ff|SO 索马里 ar|SR 苏里南 nl|ST 圣多美和普林西比 pt|SV 萨尔瓦多 es|SY 叙利亚 ar|SZ 斯威士兰 en|TC 特克斯和凯科斯群岛 en|TD 乍得 ar|TG 多哥 fr|TH 泰国 th|TL 东帝汶 pt|TN 突尼斯 fr|TO 汤加 en|TR 土耳其 tr|TT 特立尼达和多巴哥 en|TW 中国台湾 zh|TZ 坦桑尼亚 kde|UA 乌克兰 uk|UG 乌干达 lg|US 美国 en|UY 乌拉圭 es|UZ 乌兹别克斯坦 uz|VC 圣文森特和格林纳丁斯 en|VE 委内瑞拉 es|VG 英属维尔京群岛 en|VI 美属维尔京群岛 en|VN 越南 vi|VU 瓦努阿图 fr|WF 瓦利斯和富图纳 fr|WS 萨摩亚 en|YE 也门 ar|ZA 南非 af|ZM 赞比亚 bem`;

export interface Language {
  code: string;
  name: string;
}
export interface Country {
  code: string;
  name: string;
  language: string;
}

export const LANGUAGES: Language[] = LANGUAGE_TABLE.split('|').map((row) => {
  const [code, name] = row.split(' ');
  return { code, name };
});

export const COUNTRIES: Country[] = COUNTRY_TABLE.split('|').map((row) => {
  const [code, name, language] = row.split(' ');
  return { code, name, language };
});

export const languageLabel = (code: string): string => {
  const l = LANGUAGES.find((x) => x.code === code);
  return l ? `${l.name}（${l.code}）` : code;
};
export const countryLabel = (code: string): string => {
  const c = COUNTRIES.find((x) => x.code === code);
  return c ? `${c.name}（${c.code}）` : code;
};
export const defaultLanguageOf = (country: string): string => COUNTRIES.find((c) => c.code === country)?.language ?? 'en';
export const isKnownLanguage = (code: string): boolean => LANGUAGES.some((l) => l.code === code);

// The language choice: it follows the country until the user picks a language other than the country's default.
export interface LanguageChoice {
  country: string;
  language: string;
  follows: boolean;
}
export const initialLanguageChoice = (country = 'US'): LanguageChoice => ({ country, language: defaultLanguageOf(country), follows: true });
export const chooseCountry = (c: LanguageChoice, country: string): LanguageChoice =>
  c.follows ? { country, language: defaultLanguageOf(country), follows: true } : { ...c, country };
export const chooseLanguage = (c: LanguageChoice, language: string): LanguageChoice => ({
  ...c,
  language,
  follows: c.follows && language === defaultLanguageOf(c.country),
});

export function languageHint(c: LanguageChoice): string {
  const d = defaultLanguageOf(c.country);
  const name = COUNTRIES.find((x) => x.code === c.country)?.name ?? c.country;
  return c.follows
    ? `文档字典：${name} → ${d}（${languageLabel(d)}）（切换国家会自动带出该语言）`
    : `已手动指定语言，不再跟随国家自动切换（文档字典对 ${name} 的推荐是 ${d}（${languageLabel(d)}））`;
}
