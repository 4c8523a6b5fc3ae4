// A box as the interface keeps it.
export interface HostConfig {
  id: string;
  name: string;
  ip: string;
  port: number;
  deviceId?: string | null;
}

export const boxBaseUrl = (host: { ip: string; port: number }): string => `http://${host.ip}:${host.port}`;
