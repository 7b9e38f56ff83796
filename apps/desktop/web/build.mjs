// Builds the placeholder page into dist/: index.html and its assets.
import { cpSync, mkdirSync, rmSync } from "node:fs";

rmSync("dist", { recursive: true, force: true });
mkdirSync("dist/assets", { recursive: true });
cpSync("index.html", "dist/index.html");
cpSync("src/main.js", "dist/assets/index.js");
cpSync("src/index.css", "dist/assets/index.css");
