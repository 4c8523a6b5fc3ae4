// What one drag-and-drop event of the web view means for an element that accepts dropped files. Positions
// come in logical pixels of the window; the page measures in CSS pixels, hence the division by the ratio.

export interface DragDropEvent {
  type: 'enter' | 'over' | 'drop' | 'leave';
  paths?: string[];
  position?: { x: number; y: number };
}

export interface DropContext {
  live: boolean; // not disposed, the view shown, enabled
  rect: { left: number; top: number; right: number; bottom: number } | null;
  pixelRatio: number;
}

export interface DropOutcome {
  dragging: boolean;
  paths: string[] | null; // distinct paths to upload, only for a drop inside
}

export function dropOutcome(e: DragDropEvent, ctx: DropContext): DropOutcome {
  if (!ctx.live || e.type === 'leave' || !ctx.rect || !e.position) return { dragging: false, paths: null };
  const ratio = ctx.pixelRatio > 0 ? ctx.pixelRatio : 1;
  const x = e.position.x / ratio;
  const y = e.position.y / ratio;
  const inside = x >= ctx.rect.left && x <= ctx.rect.right && y >= ctx.rect.top && y <= ctx.rect.bottom;
  if (e.type !== 'drop') return { dragging: inside, paths: null };
  const paths = [...new Set((e.paths ?? []).filter(Boolean))];
  return { dragging: false, paths: inside && paths.length ? paths : null };
}
