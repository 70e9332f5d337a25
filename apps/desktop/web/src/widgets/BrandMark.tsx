// The product's mark: a rounded blue square carrying a white headset with a wave.
import { useId } from 'preact/hooks';

export function BrandMark({ size = 24, variant = 'auto' }: { size?: number; variant?: 'auto' | 'small' | 'large' }) {
  const id = useId();
  const small = variant === 'small' || (variant === 'auto' && size < 64);
  const stroke = small ? 6 : 4;
  return (
    <svg class="brand-mark" width={size} height={size} viewBox="0 0 64 64" aria-hidden="true" focusable="false">
      <defs>
        <linearGradient id={`bm-${id}`} x1="0" y1="0" x2="0" y2="1">
          <stop offset="0" stop-color="#5DA1F5" />
          <stop offset="0.55" stop-color="#1C6EDB" />
          <stop offset="1" stop-color="#0A56C4" />
        </linearGradient>
      </defs>
      <rect width="64" height="64" rx="14.3" fill={`url(#bm-${id})`} />
      <path d="M16 36v-6a16 16 0 0 1 32 0v6" fill="none" stroke="#fff" stroke-width={stroke} stroke-linecap="round" />
      <rect x="12" y="34" width="9" height="14" rx="4" fill="#fff" />
      <rect x="43" y="34" width="9" height="14" rx="4" fill="#fff" />
      <path
        d="M26 41h2l2-5 4 10 2-5h2"
        fill="none"
        stroke="#fff"
        stroke-width={small ? 3.5 : 2.5}
        stroke-linecap="round"
        stroke-linejoin="round"
      />
    </svg>
  );
}
