// The option texts of the Capture page's selects that would not show whole. For every shown
// select and each of its options, a copy of the select that holds only that option is laid out
// beside it at its natural width (the browser's own measure of the text, padding and arrow) and
// compared with the select's width. A function body, run in the page by Playwright and by the
// desktop tests' WebDriver alike: returns [{select, option, need, have}] for each cut text.
const cut = [];
for (const select of document.querySelectorAll(".capture-page select")) {
  if (!select.offsetParent) continue;
  const label = select.closest("label");
  const caption = label ? label.querySelector("span") : null;
  const name = select.getAttribute("aria-label") || (caption ? caption.textContent.trim() : select.id);
  const have = select.getBoundingClientRect().width;
  for (const option of Array.from(select.options)) {
    const probe = select.cloneNode(false);
    probe.removeAttribute("id");
    probe.setAttribute("aria-hidden", "true");
    probe.append(new Option(option.text, option.value, true, true));
    probe.style.cssText = "position:absolute;visibility:hidden;left:0;top:0;width:auto;min-width:0;max-width:none;flex:none;";
    select.parentElement.append(probe);
    const need = probe.getBoundingClientRect().width;
    probe.remove();
    if (need > have + 0.5) cut.push({ select: name, option: option.text, need: Math.ceil(need), have: Math.floor(have) });
  }
}
return cut;
