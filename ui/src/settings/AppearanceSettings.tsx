import { useState } from "react";
import { readThemePreference, setThemePreference, type ThemePreference } from "../theme/theme";

const OPTIONS: { id: ThemePreference; label: string; description: string }[] = [
  { id: "light", label: "Light", description: "Always use the light theme." },
  { id: "dark", label: "Dark", description: "Always use the dark “Deep Space” theme." },
  { id: "system", label: "System", description: "Follow your operating system setting." },
];

export function AppearanceSettings() {
  const [preference, setPreference] = useState<ThemePreference>(readThemePreference);
  return (
    <div className="settings-pane">
      <h3 className="pane-title">Appearance</h3>
      <p className="pane-text">Choose how vexa looks. Applies instantly.</p>
      <div className="theme-options" role="radiogroup" aria-label="Theme">
        {OPTIONS.map((o) => (
          <button
            key={o.id}
            type="button"
            role="radio"
            aria-checked={preference === o.id}
            className={`theme-option${preference === o.id ? " selected" : ""}`}
            onClick={() => {
              setThemePreference(o.id);
              setPreference(o.id);
            }}
          >
            <span className="theme-option-label">{o.label}</span>
            <span className="theme-option-description">{o.description}</span>
          </button>
        ))}
      </div>
    </div>
  );
}
