import { memo, useMemo } from "react";
import { highlightCode } from "./highlight";
import { useSideScroll } from "./useSideScroll";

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
  const scroll = useSideScroll(`${language} code`);
  return (
    <div className="code-block" data-language={language} {...scroll}>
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
