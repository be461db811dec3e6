// Small line icons of the device table.
const common = { fill: "none", stroke: "currentColor", strokeLinecap: "round" as const, strokeLinejoin: "round" as const };

export const PencilIcon = () => (
  <svg width="14" height="14" viewBox="0 0 24 24" aria-hidden="true" {...common} strokeWidth={2}>
    <path d="M4 20h4L19 9l-4-4L4 16z" />
    <path d="M13.5 6.5l4 4" />
  </svg>
);

export const BulbIcon = ({ className }: { className?: string }) => (
  <svg width="17" height="17" viewBox="0 0 24 24" aria-hidden="true" className={className} {...common} strokeWidth={2}>
    <path d="M9 18h6M10 21h4" />
    <path d="M12 3a6 6 0 0 0-3.6 10.8c.7.5 1.1 1.3 1.1 2.2h5c0-.9.4-1.7 1.1-2.2A6 6 0 0 0 12 3z" />
  </svg>
);

export const SyncIcon = () => (
  <svg width="14" height="14" viewBox="0 0 24 24" aria-hidden="true" {...common} strokeWidth={2}>
    <path d="M20 11a8 8 0 0 0-14.6-4.5L4 8" />
    <path d="M4 4v4h4" />
    <path d="M4 13a8 8 0 0 0 14.6 4.5L20 16" />
    <path d="M20 20v-4h-4" />
  </svg>
);

export const CrossIcon = () => (
  <svg width="16" height="16" viewBox="0 0 24 24" aria-hidden="true" {...common} strokeWidth={2}>
    <path d="M6 6l12 12M18 6L6 18" />
  </svg>
);

export const CheckIcon = () => (
  <svg width="12" height="12" viewBox="0 0 24 24" aria-hidden="true" {...common} strokeWidth={3.5}>
    <path d="M5 12.5l4.5 4.5L19 7.5" />
  </svg>
);
