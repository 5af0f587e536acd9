// The badge's pulse steps follow CSS `ease` (cubic-bezier(0.25, 0.1, 0.25, 1)), the curve the
// ring followed when it was a CSS animation: the same look, drawn in steps.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { easeAt } from '../../web/js/app.js';

test('easeAt is the CSS ease curve', () => {
  // Reference values of cubic-bezier(0.25, 0.1, 0.25, 1).
  const cases = [
    [0, 0],
    [0.1, 0.0951],
    [0.25, 0.4085],
    [0.5, 0.8024],
    [0.75, 0.9604],
    [1, 1],
  ];
  for (const [t, expected] of cases) {
    assert.ok(Math.abs(easeAt(t) - expected) < 0.001, `ease(${t}) = ${easeAt(t)}, not ${expected}`);
  }
  for (let t = 0; t < 1; t += 0.05) assert.ok(easeAt(t + 0.05) > easeAt(t), `rising at ${t}`);
});
