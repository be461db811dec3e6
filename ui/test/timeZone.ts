import { afterAll } from "vitest";

/** Runs the file's tests in the given zone (Node reads TZ at each date operation). */
export function pinTimeZone(zone: string): void {
  const previous = process.env.TZ;
  process.env.TZ = zone;
  afterAll(() => {
    if (previous === undefined) delete process.env.TZ;
    else process.env.TZ = previous;
  });
}
