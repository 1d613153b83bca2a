// Building the pages: elements from text only (never markup), so nothing a
// token's label or an event holds can become script.

type Child = Node | string | null | undefined | false;

export function h<K extends keyof HTMLElementTagNameMap>(
  tag: K,
  attributes: Record<string, string | boolean> = {},
  ...children: Child[]
): HTMLElementTagNameMap[K] {
  const element = document.createElement(tag);
  for (const [name, value] of Object.entries(attributes)) {
    if (value === false) continue;
    element.setAttribute(name, value === true ? "" : value);
  }
  for (const child of children) {
    if (child === null || child === undefined || child === false) continue;
    element.append(child);
  }
  return element;
}

let fieldCount = 0;

// field makes a labelled input: the label names it, a hint (when given)
// describes it.
export function field(
  label: string,
  attributes: Record<string, string | boolean>,
  hint?: string,
): { wrapper: HTMLElement; input: HTMLInputElement } {
  const id = `field-${++fieldCount}`;
  const input = h("input", { id, ...attributes });
  const hintId = `${id}-hint`;
  if (hint !== undefined) input.setAttribute("aria-describedby", hintId);
  const wrapper = h(
    "div",
    { class: "field" },
    h("label", { for: id }, label),
    hint !== undefined ? h("p", { id: hintId, class: "hint" }, hint) : null,
    input,
  );
  return { wrapper, input };
}

export function select(
  label: string,
  options: string[],
  value: string,
): { wrapper: HTMLElement; input: HTMLSelectElement } {
  const id = `field-${++fieldCount}`;
  const input = h("select", { id }, ...options.map((option) => h("option", { value: option }, option)));
  input.value = value;
  return { wrapper: h("div", { class: "field" }, h("label", { for: id }, label), input), input };
}
