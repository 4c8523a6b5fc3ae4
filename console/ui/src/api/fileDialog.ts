// The system's file chooser (GTK's own dialog in the console): chosen paths, or none when cancelled.
import { invoke } from './desktop';

export interface ChooseOptions {
  title: string;
  directory?: boolean;
  multiple?: boolean;
  filters?: { name: string; extensions: string[] }[];
  defaultPath?: string;
}

export async function choosePaths(options: ChooseOptions): Promise<string[]> {
  const answer = await invoke<string | string[] | null>('plugin:dialog|open', { options });
  if (!answer) return [];
  return (Array.isArray(answer) ? answer : [answer]).filter((p) => typeof p === 'string' && p);
}

export function convertFileSrc(path: string): string {
  if (!path || typeof window === 'undefined' || !window.__VORNALE__) return '';
  return window.__VORNALE__.core.convertFileSrc(path);
}
