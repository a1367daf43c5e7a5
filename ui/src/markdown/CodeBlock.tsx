import { memo, useMemo } from "react";
import { highlightCode } from "./highlight";

export const CodeBlock = memo(function CodeBlock({
  language,
  code,
  lineNumbers = false,
}: {
  language: string;
  code: string;
  lineNumbers?: boolean;
}) {
  const html = useMemo(() => highlightCode(language, code), [language, code]);
  const lines = lineNumbers ? code.split("\n").length : 0;
  return (
    <div className="code-block" data-language={language}>
      {lineNumbers ? (
        <pre className="code-gutter" aria-hidden="true">
          {Array.from({ length: lines }, (_, i) => i + 1).join("\n")}
        </pre>
      ) : null}
      <pre className="code-body">
        {/* highlight.js escapes the code it returns */}
        <code className={`hljs language-${language}`} dangerouslySetInnerHTML={{ __html: html }} />
      </pre>
    </div>
  );
});
