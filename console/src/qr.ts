// A QR code drawn as SVG from the modules the service encoded (with the
// same encoder as quorvin enrol): elements made one by one, no markup
// parsed and no style attribute, so the page's policy holds.
import { type QrModules } from "./devices_api";

const svgNs = "http://www.w3.org/2000/svg";

export function qrSvg(modules: QrModules, name: string): SVGSVGElement {
  const side = modules.size + 2 * modules.quiet_zone;
  const svg = document.createElementNS(svgNs, "svg");
  svg.setAttribute("viewBox", `0 0 ${side} ${side}`);
  svg.setAttribute("class", "qr");
  svg.setAttribute("role", "img");
  svg.setAttribute("aria-label", name);
  svg.setAttribute("shape-rendering", "crispEdges");
  const paper = document.createElementNS(svgNs, "rect");
  paper.setAttribute("width", String(side));
  paper.setAttribute("height", String(side));
  paper.setAttribute("fill", "#fff");
  let d = "";
  modules.rows.forEach((row, y) => {
    for (let x = 0; x < row.length; x++)
      if (row[x] === "1") d += `M${x + modules.quiet_zone} ${y + modules.quiet_zone}h1v1h-1z`;
  });
  const ink = document.createElementNS(svgNs, "path");
  ink.setAttribute("fill", "#000");
  ink.setAttribute("d", d);
  svg.append(paper, ink);
  return svg;
}
