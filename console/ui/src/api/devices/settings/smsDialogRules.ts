// What the messages dialog says about its targets and its writes.
export type SmsMode = 'sms' | 'contact' | 'call';

export const MODE_TITLES: Record<SmsMode, string> = { sms: '模拟短信注入', contact: '模拟联系人写入', call: '模拟来电' };
export const MODE_BUTTONS: Record<SmsMode, string> = { sms: '注入短信', contact: '写入联系人', call: '写入通话记录' };

const ENDPOINTS: Record<'V3' | 'V2', Record<SmsMode, string>> = {
  V3: { sms: 'POST /sms?cmd=4 —— 写入云机收件箱', contact: 'GET /addcontact —— 写入云机通讯录', call: 'GET /callog —— 写入云机通话记录' },
  V2: { sms: 'POST /sms?cmd=4 —— QLMOS 接收短信', contact: 'GET /modifydev?cmd=23 —— QLMOS 添加联系人', call: 'V2 云机不支持模拟来电（自动跳过）' },
};

export function endpointLine(families: readonly ('V3' | 'V2')[], mode: SmsMode): string {
  const set = new Set(families);
  if (set.size > 1) return '混合 V2/V3：按各台设备 API 分发写入';
  return ENDPOINTS[set.has('V2') ? 'V2' : 'V3'][mode];
}

