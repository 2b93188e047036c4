'use strict';
// A stand-in page script: asks for the status and shows it.
(async () => {
  const line = document.getElementById('status');
  try {
    const answer = await window.__qvInvoke('status');
    line.textContent = 'status ' + answer.state;
  } catch (e) {
    line.textContent = 'failed ' + String(e);
  }
  line.hidden = false;
})();
