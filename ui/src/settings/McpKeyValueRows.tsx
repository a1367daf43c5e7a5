import { newRow, secretPlaceholder, type KeyValueRow } from "./mcpLogic";

export function McpKeyValueRows({
  label,
  addLabel,
  rows,
  onChange,
  disabled,
}: {
  label: string;
  addLabel: string;
  rows: KeyValueRow[];
  onChange: (rows: KeyValueRow[]) => void;
  disabled?: boolean;
}) {
  const update = (i: number, patch: Partial<KeyValueRow>) => onChange(rows.map((r, j) => (j === i ? { ...r, ...patch } : r)));
  return (
    <div className="field kv-rows">
      <span>{label}</span>
      {rows.map((row, i) => (
        <div className="kv-row" key={i}>
          <input
            className="kv-key"
            value={row.key}
            placeholder="KEY"
            disabled={disabled}
            spellCheck={false}
            autoCapitalize="off"
            autoCorrect="off"
            aria-label={`${label} key`}
            onChange={(e) => update(i, { key: e.target.value })}
          />
          <input
            className="kv-value"
            type={row.secret ? "password" : "text"}
            value={row.value}
            placeholder={secretPlaceholder(row)}
            disabled={disabled}
            spellCheck={false}
            autoCapitalize="off"
            autoCorrect="off"
            autoComplete="off"
            aria-label={`${label} value`}
            onChange={(e) => update(i, { value: e.target.value })}
          />
          <label className="kv-secret" title="Store this value in the OS keyring">
            <input type="checkbox" checked={row.secret} disabled={disabled} onChange={(e) => update(i, { secret: e.target.checked })} />{" "}
            secret
          </label>
          <button
            type="button"
            className="icon-button"
            title="Remove"
            aria-label={`Remove ${row.key || "entry"}`}
            disabled={disabled}
            onClick={() => onChange(rows.filter((_, j) => j !== i))}
          >
            ×
          </button>
        </div>
      ))}
      <button type="button" className="link-button" disabled={disabled} onClick={() => onChange([...rows, newRow()])}>
        + {addLabel}
      </button>
      <small className="field-hint">Secret values are stored in your OS keyring, never in config.json.</small>
    </div>
  );
}
