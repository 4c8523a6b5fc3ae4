// The countries generated messages, contacts and calls follow: numbering plan, carriers with their number
// prefixes and SMS centres, and the names, brands, places and message templates people there would see.
export type SmsKind = 'otp' | 'delivery' | 'bank' | 'promo';
export type CountryCode = 'CN' | 'US' | 'JP' | 'BR' | 'IN';

export interface Carrier {
  name: string;
  prefixes: string[];
  smsc: string;
}

export interface SmsCountry {
  code: CountryCode;
  name: string;
  dialCode: string;
  locale: string;
  numberStyle: 'local' | 'e164';
  nationalLength: number;
  leadingDigits: string[];
  carriers: Carrier[];
  names: string[];
  brands: string[];
  senderIds: string[];
  locations: string[];
  templates: Record<SmsKind, [string, string]>;
}

export const SMS_KINDS: { value: SmsKind; label: string }[] = [
  { value: 'otp', label: '验证码' },
  { value: 'delivery', label: '物流通知' },
  { value: 'bank', label: '银行交易' },
  { value: 'promo', label: '营销推广' },
];

const range = (from: number, to: number) => Array.from({ length: to - from + 1 }, (_, i) => String(from + i));

export const SMS_COUNTRIES: SmsCountry[] = [
  {
    code: 'CN',
    name: '中国',
    dialCode: '+86',
    locale: 'zh-CN',
    numberStyle: 'local',
    nationalLength: 11,
    leadingDigits: ['1'],
    carriers: [
      { name: '中国移动', prefixes: [...range(134, 139), '147', ...range(150, 152), ...range(157, 159), '178', ...range(182, 184), '188', '198'], smsc: '+8613800138000' },
      { name: '中国联通', prefixes: [...range(130, 132), '145', '155', '156', '166', '176', '185', '186'], smsc: '+8613010112500' },
      { name: '中国电信', prefixes: ['133', '149', '153', '173', '177', '180', '181', '189', '199'], smsc: '+8613800100500' },
    ],
    names: ['张伟', '王芳', '李娜', '刘洋', '陈静', '杨磊', '赵敏', '黄磊', '周杰', '吴婷', '徐强', '孙丽', '马超', '朱琳', '胡军', '郭雪', '何涛', '高燕', '林峰', '罗佳'],
    brands: ['淘宝', '京东', '支付宝', '美团', '拼多多', '招商银行', '工商银行', '滴滴出行'],
    senderIds: [],
    locations: ['朝阳区望京SOHO快递柜', '海淀区中关村菜鸟驿站', '浦东新区张江丰巢柜', '天河区体育西路驿站'],
    templates: {
      otp: ['【{brand}】验证码{code}，您正在登录，5分钟内有效，请勿泄露给他人。', '【{brand}】您的验证码是{code}，10分钟内有效。如非本人操作，请忽略本短信。'],
      delivery: ['【顺丰速运】您的快件已到达{location}，取件码{code}，请凭码领取。', '【菜鸟驿站】您有新的包裹待取，取件码{code}，地址：{location}。'],
      bank: ['【{brand}】您尾号{last4}的账户于{time}发生一笔{amount}元交易，如非本人操作请致电95533。', '【{brand}】您账户尾号{last4}于{time}入账{amount}元，余额请查询手机银行。'],
      promo: ['【{brand}】年中大促！全场满300减50，爆款直降，速抢购>>>{link}', '【{brand}】尊贵的会员，您的优惠券已到账，满{amount}可用，戳{link}领取>'],
    },
  },
  {
    code: 'US',
    name: '美国',
    dialCode: '+1',
    locale: 'en-US',
    numberStyle: 'e164',
    nationalLength: 10,
    leadingDigits: range(2, 9),
    carriers: [
      { name: 'AT&T', prefixes: [], smsc: '+13121200001' },
      { name: 'Verizon', prefixes: [], smsc: '+12062020002' },
      { name: 'T-Mobile', prefixes: [], smsc: '+14252000003' },
    ],
    names: ['James Smith', 'Mary Johnson', 'Robert Brown', 'Linda Davis', 'Michael Miller', 'Susan Wilson', 'David Moore', 'Karen Taylor', 'Daniel Anderson', 'Nancy Thomas', 'Paul Jackson', 'Lisa White'],
    brands: ['Amazon', 'Chase', 'PayPal', 'Uber', 'Walmart', 'Bank of America', 'Target', 'DoorDash'],
    senderIds: [],
    locations: ['UPS Store, 5th Ave', 'Amazon Locker, Main St', 'FedEx Office, Market St', 'Walgreens, Elm St'],
    templates: {
      otp: ['{brand}: Your verification code is {code}. It expires in 5 minutes. Do not share it.', 'Your {brand} code is {code}. Valid for 10 minutes. If this was not you, ignore this message.'],
      delivery: ['Your package {tracking} is ready for pickup at {location}. Pickup code: {code}.', 'Delivery update: your parcel arrived at {location}. Use code {code} to collect it.'],
      bank: ['{brand}: A ${amount} charge was made on card ending {last4} on {time}. Not you? Call us.', '{brand}: ${amount} was deposited to account ending {last4} on {time}.'],
      promo: ['{brand}: Summer sale! Save up to 50% on top picks. Shop now: {link}', '{brand}: Your ${amount} coupon is ready. Redeem at {link}'],
    },
  },
  {
    code: 'JP',
    name: '日本',
    dialCode: '+81',
    locale: 'ja-JP',
    numberStyle: 'e164',
    nationalLength: 9,
    leadingDigits: ['7', '8', '9'],
    carriers: [
      { name: 'NTT Docomo', prefixes: ['90', '80'], smsc: '+81903110000' },
      { name: 'au', prefixes: ['80', '70'], smsc: '+81705011000' },
      { name: 'SoftBank', prefixes: ['90', '70'], smsc: '+81903110001' },
    ],
    names: ['佐藤 翔', '鈴木 花子', '高橋 健', '田中 美咲', '伊藤 大輔', '渡辺 結衣', '山本 拓也', '中村 さくら', '小林 陽菜', '加藤 蓮', '吉田 葵', '山田 悠斗'],
    brands: ['楽天', 'Amazon', 'PayPay', 'LINE', 'メルカリ', '三井住友銀行', 'ヤマト運輸'],
    senderIds: [],
    locations: ['新宿駅前ファミリーマート', '渋谷郵便局', '梅田ローソン'],
    templates: {
      otp: ['【{brand}】認証コード：{code}。5分間有効です。他人に教えないでください。', '{brand}の確認コードは{code}です。10分以内に入力してください。'],
      delivery: ['お荷物({tracking})が{location}に到着しました。受取コード：{code}', '【宅配便】{location}でお荷物をお預かりしています。受取番号{code}'],
      bank: ['【{brand}】末尾{last4}のカードで{time}に{amount}円のご利用がありました。', '【{brand}】口座末尾{last4}に{time}、{amount}円の入金がありました。'],
      promo: ['【{brand}】期間限定セール開催中！最大50%OFF {link}', '【{brand}】{amount}円分のクーポンをプレゼント！{link}'],
    },
  },
  {
    code: 'BR',
    name: '巴西',
    dialCode: '+55',
    locale: 'pt-BR',
    numberStyle: 'e164',
    nationalLength: 11,
    leadingDigits: ['1', '2', '3', '4', '5'],
    carriers: [
      { name: 'Vivo', prefixes: ['119', '219', '319'], smsc: '+551190100001' },
      { name: 'Claro', prefixes: ['419', '519', '619'], smsc: '+554190100002' },
      { name: 'TIM', prefixes: ['719', '819', '859'], smsc: '+557190100003' },
    ],
    names: ['João Silva', 'Maria Santos', 'Pedro Oliveira', 'Ana Souza', 'Lucas Pereira', 'Juliana Costa', 'Gabriel Rodrigues', 'Fernanda Almeida', 'Rafael Lima', 'Camila Gomes', 'Bruno Ribeiro', 'Larissa Carvalho'],
    brands: ['Nubank', 'Mercado Livre', 'iFood', 'Itaú', 'Bradesco', 'Magalu', 'PicPay'],
    senderIds: [],
    locations: ['Agência dos Correios Paulista', 'Locker Shopping Ibirapuera', 'Correios Copacabana'],
    templates: {
      otp: ['{brand}: Seu código de verificação é {code}. Válido por 5 minutos. Não compartilhe.', 'Use {code} para confirmar seu acesso ao {brand}. Válido por 10 minutos.'],
      delivery: ['Sua encomenda {tracking} chegou em {location}. Código de retirada: {code}.', 'Correios: objeto disponível para retirada em {location}. Código {code}.'],
      bank: ['{brand}: Compra de R$ {amount} no cartão final {last4} em {time}.', '{brand}: Você recebeu R$ {amount} na conta final {last4} em {time}.'],
      promo: ['{brand}: Ofertas imperdíveis com até 50% OFF! Confira: {link}', '{brand}: Seu cupom de R$ {amount} chegou! Use em {link}'],
    },
  },
  {
    code: 'IN',
    name: '印度',
    dialCode: '+91',
    locale: 'en-IN',
    numberStyle: 'e164',
    nationalLength: 10,
    leadingDigits: ['6', '7', '8', '9'],
    carriers: [
      { name: 'Jio', prefixes: ['6', '7'], smsc: '+917010055005' },
      { name: 'Airtel', prefixes: ['8', '9'], smsc: '+919810051905' },
      { name: 'Vi', prefixes: ['7', '9'], smsc: '+919839098391' },
    ],
    names: ['Aarav Sharma', 'Priya Patel', 'Rohan Gupta', 'Ananya Singh', 'Vikram Reddy', 'Sneha Iyer', 'Arjun Nair', 'Kavya Rao', 'Rahul Verma', 'Pooja Mehta', 'Aditya Joshi', 'Neha Kapoor'],
    brands: ['HDFC Bank', 'Paytm', 'Amazon', 'Flipkart', 'Swiggy', 'ICICI Bank', 'Zomato', 'PhonePe'],
    senderIds: ['VFBANK', 'JPOTP', 'AMZNIN', 'SWIGGY', 'PAYTMP', 'HDFCBK'],
    locations: ['Blue Dart, MG Road', 'Amazon Hub, Koramangala', 'India Post, Andheri'],
    templates: {
      otp: ['{code} is your OTP for {brand} login. Valid for 5 mins. Do not share. -{sender}', 'Dear customer, use OTP {code} to verify your {brand} account. -{sender}'],
      delivery: ['Your shipment {tracking} has reached {location}. Pickup code {code}. -{sender}', '{brand}: Parcel ready at {location}, code {code}.'],
      bank: ['{brand}: Rs.{amount} debited from A/c XX{last4} on {time}. Not you? Call us. -{sender}', '{brand}: Rs.{amount} credited to A/c XX{last4} on {time}. -{sender}'],
      promo: ['{brand}: Mega sale is live! Up to 50% off. Shop now {link}', '{brand}: Rs.{amount} cashback voucher added. Claim at {link}'],
    },
  },
];

export const smsCountry = (code: string): SmsCountry => SMS_COUNTRIES.find((c) => c.code === code) ?? SMS_COUNTRIES[0];
