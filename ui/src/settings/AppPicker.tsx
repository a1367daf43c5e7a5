// One "open in…" application setting: the row with its choice of the detected apps, the
// default and "Custom…", and the command field while "Custom…" is chosen.

export interface DetectedApp {
  id: string;
  name: string;
}

export function AppPicker(props: {
  /** The row's title, also the choice's accessible name. */
  title: string;
  text: string;
  apps: DetectedApp[];
  /** The value that stands for no app of the user's choosing (stored as null). */
  defaultValue: string;
  defaultLabel: string;
  value: string | null;
  onChange: (value: string | null) => void;
  customLabel: string;
  customPlaceholder: string;
  customCommand: string | null;
  onCustomCommand: (command: string) => void;
}) {
  const { defaultValue, onChange } = props;
  return (
    <>
      <div className="settings-row">
        <div>
          <div className="settings-row-title">{props.title}</div>
          <div className="settings-row-text">{props.text}</div>
        </div>
        <select
          aria-label={props.title}
          value={props.value ?? defaultValue}
          onChange={(e) => onChange(e.target.value === defaultValue ? null : e.target.value)}
        >
          <option value={defaultValue}>{props.defaultLabel}</option>
          {props.apps.map((a) => (
            <option key={a.id} value={a.id}>
              {a.name}
            </option>
          ))}
          <option value="custom">Custom…</option>
        </select>
      </div>
      {props.value === "custom" ? (
        <input
          className="settings-input"
          aria-label={props.customLabel}
          placeholder={props.customPlaceholder}
          spellCheck={false}
          value={props.customCommand ?? ""}
          onChange={(e) => props.onCustomCommand(e.target.value)}
        />
      ) : null}
    </>
  );
}
