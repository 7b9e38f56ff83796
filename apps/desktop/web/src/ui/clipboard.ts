/** Writes a text to the clipboard, falling back to the document's copy command when refused. */
export async function copyText(text: string): Promise<void> {
  try {
    if (!navigator.clipboard?.writeText) throw new Error("no clipboard");
    await navigator.clipboard.writeText(text);
    return;
  } catch {
    const area = document.createElement("textarea");
    area.value = text;
    area.readOnly = true;
    area.setAttribute("aria-hidden", "true");
    area.style.position = "fixed";
    area.style.opacity = "0";
    area.style.left = "-9999px";
    document.body.appendChild(area);
    try {
      area.focus();
      area.select();
      const copied = typeof document.execCommand === "function" && document.execCommand("copy");
      if (!copied) throw new Error("The clipboard refused the text.");
    } finally {
      area.remove();
    }
  }
}
