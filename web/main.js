// Stands in for the web application: shows which model file the command
// line named, as the shell's open_local_model answers it.
(function () {
  "use strict";
  const model = document.getElementById("model");
  const show = (state, text) => {
    model.dataset.state = state;
    model.textContent = text;
  };
  const shell = window.__VESTORO__;
  if (!shell) {
    show("outside", "Not running inside the Vestoro shell.");
    return;
  }
  shell.invoke("open_local_model").then(
    (answer) => {
      const [path, format] = answer;
      show("file", "Model file: " + path + " (" + format + ")");
    },
    (reason) => {
      if (reason === "Missing path as first argument.") show("none", "No model file was named.");
      else show("error", "open_local_model: " + reason);
    }
  );
})();
