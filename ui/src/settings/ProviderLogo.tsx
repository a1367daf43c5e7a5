import { useEffect, useState } from "react";
import { useDocumentTheme } from "../theme/useDocumentTheme";
import { logoPath } from "./providerLogic";

export function ProviderLogo({ providerId, size = 28 }: { providerId: string; size?: number }) {
  const theme = useDocumentTheme();
  const src = logoPath(providerId ?? "", theme);
  const [failed, setFailed] = useState(false);
  useEffect(() => setFailed(false), [src]);
  if (!src || failed) {
    const letter = (providerId ?? "").trim()[0]?.toUpperCase() ?? "?";
    return (
      <span className="provider-logo-tile" style={{ width: size, height: size, fontSize: size / 2 }} aria-hidden="true">
        {letter}
      </span>
    );
  }
  return <img className="provider-logo" src={src} width={size} height={size} alt="" onError={() => setFailed(true)} />;
}
