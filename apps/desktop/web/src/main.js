// A placeholder page: mounts one line of text into #root.
const root = document.getElementById("root");
const line = document.createElement("p");
line.textContent = "Zavo";
root.appendChild(line);
