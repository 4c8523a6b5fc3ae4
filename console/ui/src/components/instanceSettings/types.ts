// What the container settings dialog confirms: the fields to write and whether to restart.
export interface ModifyRequest {
  fields: Record<string, string>;
  restart: boolean;
}
