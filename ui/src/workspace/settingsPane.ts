// What each section of the workspace settings dialog offers the dialog.
export type PaneResult = { ok: true } | { ok: false; error: string };

export interface SettingsPaneHandle {
  validate(): PaneResult;
  submit(): Promise<PaneResult>;
}
