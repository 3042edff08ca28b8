// Limits from the dictionary (red and yellow, low and high, on the
// engineering value), in Open MCT's terms: a limit evaluator that colours
// values and plot points, and the limit lines of plots.
import { limitedValue } from './objects.js';

const STATES = {
  red_high: { cssClass: 'is-limit--upr is-limit--red', name: 'Red High' },
  red_low: { cssClass: 'is-limit--lwr is-limit--red', name: 'Red Low' },
  yellow_high: { cssClass: 'is-limit--upr is-limit--yellow', name: 'Yellow High' },
  yellow_low: { cssClass: 'is-limit--lwr is-limit--yellow', name: 'Yellow Low' }
};

// Where value lies against limits; undefined when nominal. A bound is
// passed when the value is beyond it, as the ground's own check has it.
export function evaluateLimits(limits, value) {
  if (typeof value !== 'number' || Number.isNaN(value)) return undefined;
  if (limits.red_high !== undefined && value > limits.red_high) return STATES.red_high;
  if (limits.red_low !== undefined && value < limits.red_low) return STATES.red_low;
  if (limits.yellow_high !== undefined && value > limits.yellow_high) return STATES.yellow_high;
  if (limits.yellow_low !== undefined && value < limits.yellow_low) return STATES.yellow_low;
  return undefined;
}

export function limitProvider() {
  return {
    supportsLimits(domainObject) {
      return limitedValue(domainObject) !== null;
    },
    getLimitEvaluator(domainObject) {
      const metadata = limitedValue(domainObject);
      return {
        evaluate(datum, valueMetadata) {
          if (valueMetadata && valueMetadata.key !== metadata.key) return undefined;
          return evaluateLimits(metadata.limits, datum?.[metadata.key]);
        }
      };
    },
    getLimits(domainObject) {
      const metadata = limitedValue(domainObject);
      const lines = {};
      const add = (name, color, low, high) => {
        const entry = {};
        if (low !== undefined) entry.low = { color, [metadata.key]: low };
        if (high !== undefined) entry.high = { color, [metadata.key]: high };
        if (entry.low || entry.high) lines[name] = entry;
      };
      add('WARNING', 'yellow', metadata.limits.yellow_low, metadata.limits.yellow_high);
      add('CRITICAL', 'red', metadata.limits.red_low, metadata.limits.red_high);
      return { limits: () => Promise.resolve(lines) };
    }
  };
}
