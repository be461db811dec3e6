// Calendar days in the machine's local time zone, shared by the chart, its filters and the
// export page. Day arithmetic goes through date-fns so that a day with a clock change is
// still one day (23 or 25 hours), never a fixed 24-hour step.
import { addDays, differenceInCalendarDays, format, isValid, startOfDay } from "date-fns";

/** The largest distance from the epoch that a Date can hold (±100,000,000 days). */
export const MAX_DATE_MS = 8.64e15;

export function isValidDate(d: Date | null | undefined): d is Date {
  return d instanceof Date && isValid(d);
}

/** Whether a number of epoch milliseconds names a representable instant. */
export function isValidInstant(ms: number): boolean {
  return Number.isFinite(ms) && Math.abs(ms) <= MAX_DATE_MS;
}

/** The start of the local day that lies `days` calendar days after the day of `day`. */
export function dayStartAfter(day: Date, days: number): Date {
  return startOfDay(addDays(startOfDay(day), days));
}

/** Calendar days from the day of `from` to the day of `to` (not 24-hour periods). */
export function calendarDaysBetween(from: Date, to: Date): number {
  return differenceInCalendarDays(to, from);
}

/** "yyyy-MM-dd" of the local day. */
export function dayKey(d: Date): string {
  return format(d, "yyyy-MM-dd");
}

/** "yyyy-MM-dd HH:mm:ss" in local time, or "—" when the instant is not a valid date. */
export function localTimeText(ms: number): string {
  if (!isValidInstant(ms)) return "—";
  return format(new Date(ms), "yyyy-MM-dd HH:mm:ss");
}

export { startOfDay };
