// A stored proxy line and its group, as the console's directory keeps them.
export interface VpcRecord {
  id: string;
  ip: string;
  port: string;
  username: string;
  password: string;
  expTime?: string | null;
  groupId?: string | null;
  remarks?: string | null;
  createDate?: string | null;
  updateDate?: string | null;
}

export interface VpcGroup {
  id: string;
  name: string;
  ipCount?: number;
}
