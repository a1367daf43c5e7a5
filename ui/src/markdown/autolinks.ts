// Bare addresses in text become links; the characters that close the text around an address
// (a quote, a brace, a bracket, a sentence's end) stay text after the link.

const CLOSERS: Record<string, string> = { "}": "{", "]": "[", ">": "<" };
const TRAILING = /["'.,:;!?]$/;

const count = (text: string, ch: string) => text.split(ch).length - 1;

/**
 * Splits a bare address found in text into the address and the characters after it that
 * belong to the text: quotes, closing braces and brackets without an opening one in the
 * address, and the punctuation before them (`"https://a.example/x"},` gives `"},`).
 */
export function splitAutolinkTail(address: string): { address: string; tail: string } {
  let end = address.length;
  for (;;) {
    const head = address.slice(0, end);
    const last = head.at(-1);
    if (!last) break;
    const opener = CLOSERS[last];
    if (TRAILING.test(last) || (opener && count(head, last) > count(head, opener))) end -= 1;
    else break;
  }
  return { address: address.slice(0, end), tail: address.slice(end) };
}

interface MdNode {
  type: string;
  url?: string;
  value?: string;
  children?: MdNode[];
}

/** The link a bare address in text became: its text is the address as written. */
function bareAddressText(link: MdNode): string | null {
  const only = link.children?.length === 1 ? link.children[0] : null;
  if (!only || only.type !== "text" || !only.value || !link.url) return null;
  const written = only.value;
  const matches = link.url === written || link.url === `http://${written}` || link.url === `mailto:${written}`;
  return matches ? written : null;
}

/** Remark plugin: the tail of every bare address goes back into the text after its link. */
export function remarkAutolinkTails() {
  const walk = (node: MdNode) => {
    const children = node.children;
    if (!children) return;
    for (let i = 0; i < children.length; i++) {
      const child = children[i];
      const written = child.type === "link" ? bareAddressText(child) : null;
      if (written === null) {
        walk(child);
        continue;
      }
      const { address, tail } = splitAutolinkTail(written);
      if (!tail || !address) continue;
      const prefix = child.url!.slice(0, child.url!.length - written.length);
      child.url = prefix + address;
      child.children = [{ type: "text", value: address }];
      children.splice(i + 1, 0, { type: "text", value: tail });
      i += 1;
    }
  };
  return (tree: MdNode) => walk(tree);
}
