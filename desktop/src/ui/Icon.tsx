// The interface's one family of line icons on a 24 × 24 grid, addressed by
// name. Shapes are written compactly: a path ("M…"), a line ("L x1 y1 x2 y2"),
// a rounded rectangle ("R x y w h r"), a stroked circle ("C cx cy r") or a
// filled dot ("F cx cy r").

import { memo, type ReactElement } from "react";

const SHAPES = {
  // notes and files
  file: "M14 3H7a2 2 0 0 0-2 2v14a2 2 0 0 0 2 2h10a2 2 0 0 0 2-2V8z;M14 3v5h5",
  folder: "M3 7a2 2 0 0 1 2-2h4l2 2h8a2 2 0 0 1 2 2v8a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2z",
  "file-plus": "M14 3H7a2 2 0 0 0-2 2v14a2 2 0 0 0 2 2h10a2 2 0 0 0 2-2V8z;M14 3v5h5;L 12 11 12 17;L 9 14 15 14",
  "folder-plus": "M3 7a2 2 0 0 1 2-2h4l2 2h8a2 2 0 0 1 2 2v8a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2z;L 12 10 12 16;L 9 13 15 13",
  move: "M3 7a2 2 0 0 1 2-2h4l2 2h8a2 2 0 0 1 2 2v8a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2z;L 8 13 15 13;M12.5 10.5 15 13l-2.5 2.5",
  pin: "M9 4h6l-1 5 3 3v2H7v-2l3-3z;L 12 14 12 20",
  trash: "M4 7h16;M10 4h4;M6 7l1 12a2 2 0 0 0 2 2h6a2 2 0 0 0 2-2l1-12;L 10 11 10 17;L 14 11 14 17",
  undo: "M9 14 4 9l5-5;M4 9h11a5 5 0 0 1 0 10h-3",
  history: "M3 12a9 9 0 1 0 3-6.7L3 8;M3 3v5h5;M12 7v5l3 2",
  tag: "M3 12V4a1 1 0 0 1 1-1h8l9 9-9 9z;C 8 8 1.5",
  book: "M4 5a2 2 0 0 1 2-2h13v16H6a2 2 0 0 0-2 2z;M4 21a2 2 0 0 1 2-2h13v2H6",
  // navigation and layout
  sidebar: "R 3 4 18 16 2;L 9 4 9 20",
  outline: "L 4 6 20 6;L 8 12 20 12;L 12 18 20 18",
  backlink: "M10 14a4 4 0 0 0 5.7 0l3-3a4 4 0 0 0-5.7-5.7l-1 1;M14 10a4 4 0 0 0-5.7 0l-3 3a4 4 0 0 0 5.7 5.7l1-1",
  graph: "C 6 6 2;C 18 7 2;C 12 18 2;L 7.7 7.1 16 7;L 7 7.8 11 16.2;L 17 8.8 13 16.2",
  "chevron-left": "M15 6l-6 6 6 6",
  "chevron-right": "M9 6l6 6-6 6",
  "chevron-down": "M6 9l6 6 6-6",
  "more-vertical": "F 12 5 1.6;F 12 12 1.6;F 12 19 1.6",
  plus: "L 12 5 12 19;L 5 12 19 12",
  close: "L 6 6 18 18;L 18 6 6 18",
  sort: "M7 4v16;M4 17l3 3 3-3;M17 20V4;M14 7l3-3 3 3",
  collapse: "M7 4l5 5 5-5;M7 20l5-5 5 5",
  search: "C 11 11 6;L 15.5 15.5 20 20",
  filter: "M4 5h16l-6 7v6l-4 2v-8z",
  settings:
    "C 12 12 3;M12 2.5v3;M12 18.5v3;M2.5 12h3;M18.5 12h3;M5.3 5.3l2.1 2.1;M16.6 16.6l2.1 2.1;M5.3 18.7l2.1-2.1;M16.6 7.4l2.1-2.1",
  eye: "M2 12s3.5-7 10-7 10 7 10 7-3.5 7-10 7S2 12 2 12z;C 12 12 3",
  edit: "M4 20h4L19 9l-4-4L4 16z;L 13 7 17 11",
  focus: "M4 9V5a1 1 0 0 1 1-1h4;M15 4h4a1 1 0 0 1 1 1v4;M20 15v4a1 1 0 0 1-1 1h-4;M9 20H5a1 1 0 0 1-1-1v-4;C 12 12 2.5",
  // sync and application
  sync: "M20 11a8 8 0 0 0-14.3-4.3L4 9;M4 4v5h5;M4 13a8 8 0 0 0 14.3 4.3L20 15;M20 20v-5h-5",
  cloud: "M7 18a5 5 0 0 1-.6-10A6 6 0 0 1 18 9a4.5 4.5 0 0 1-.5 9z",
  alert: "M12 3 2 20h20z;L 12 10 12 14;F 12 17 1",
  check: "M5 12.5l4.5 4.5L19 7",
  widget: "R 4 4 7 7 1.5;R 13 4 7 7 1.5;R 4 13 7 7 1.5;R 13 13 7 7 1.5",
  play: "M7 5v14l12-7z",
  "external-link": "M14 4h6v6;L 20 4 11 13;M19 14v5a1 1 0 0 1-1 1H5a1 1 0 0 1-1-1V6a1 1 0 0 1 1-1h5",
  "link-plus": "M10 14a4 4 0 0 0 5.7 0l2-2a4 4 0 0 0-5.7-5.7l-1 1;M14 10a4 4 0 0 0-5.7 0l-2 2a4 4 0 0 0 5.7 5.7l1-1;L 19 16 19 22;L 16 19 22 19",
  sparkle: "M12 3l2 6 6 2-6 2-2 6-2-6-6-2 6-2z;M19 3v4;M17 5h4",
  // window buttons
  "win-min": "L 6 12 18 12",
  "win-max": "R 6 6 12 12 1",
  "win-restore": "R 5 9 10 10 1;M9 9V6a1 1 0 0 1 1-1h8a1 1 0 0 1 1 1v8a1 1 0 0 1-1 1h-3",
  "win-close": "L 6 6 18 18;L 18 6 6 18",
  // viewers
  "zoom-in": "C 11 11 6;L 15.5 15.5 20 20;L 11 8 11 14;L 8 11 14 11",
  "zoom-out": "C 11 11 6;L 15.5 15.5 20 20;L 8 11 14 11",
  "page-left": "M14 6l-6 6 6 6;L 18 6 18 18",
  "page-right": "M10 6l6 6-6 6;L 6 6 6 18",
  // theme
  moon: "M20 14.5A8 8 0 0 1 9.5 4a8 8 0 1 0 10.5 10.5z",
  sun: "C 12 12 4;M12 2v2;M12 20v2;M2 12h2;M20 12h2;M4.9 4.9l1.4 1.4;M17.7 17.7l1.4 1.4;M4.9 19.1l1.4-1.4;M17.7 6.3l1.4-1.4",
  // editing
  "text-format": "M4 7V5h12v2;L 10 5 10 19;L 8 19 12 19;M14 13h6;L 17 13 17 19",
  paragraph: "M13 4v16;M17 4v16;M19 4H9.5a4 4 0 0 0 0 8H13",
  insert: "R 4 4 16 16 2;L 12 8 12 16;L 8 12 16 12",
  cut: "C 6 17 2.5;C 18 17 2.5;L 8 15 18 4;L 16 15 6 4",
  copy: "R 8 8 12 12 2;M16 8V5a1 1 0 0 0-1-1H5a1 1 0 0 0-1 1v10a1 1 0 0 0 1 1h3",
  paste: "M9 4H6a1 1 0 0 0-1 1v15a1 1 0 0 0 1 1h12a1 1 0 0 0 1-1V5a1 1 0 0 0-1-1h-3;R 9 2.5 6 3.5 1",
  "paste-text": "M9 4H6a1 1 0 0 0-1 1v15a1 1 0 0 0 1 1h12a1 1 0 0 0 1-1V5a1 1 0 0 0-1-1h-3;R 9 2.5 6 3.5 1;L 9 11 15 11;L 9 15 13 15",
  "select-all": "M4 8V5a1 1 0 0 1 1-1h3;M16 4h3a1 1 0 0 1 1 1v3;M20 16v3a1 1 0 0 1-1 1h-3;M8 20H5a1 1 0 0 1-1-1v-3;R 8 8 8 8 1",
  table: "R 3 4 18 16 2;L 3 10 21 10;L 3 15 21 15;L 10 4 10 20",
  minus: "L 5 12 19 12",
  calendar: "R 3 5 18 16 2;L 3 10 21 10;L 8 3 8 7;L 16 3 16 7",
  strikethrough: "L 4 12 20 12;M16 7a4 3 0 0 0-4-2c-2.5 0-4 1.3-4 3 0 1.3.8 2.2 2 2.8;M8 17a4 3 0 0 0 4 2c2.5 0 4-1.3 4-3 0-.7-.2-1.3-.6-1.8",
  highlight: "M9 11l-5 5v3h3l5-5;M9 11l6-6 4 4-6 6z;L 4 21 20 21",
  "clear-format": "M4 7V5h12v2;L 10 5 7 19;L 14 14 20 20;L 20 14 14 20",
  "code-block": "R 3 4 18 16 2;M10 9l-3 3 3 3;M14 9l3 3-3 3",
  callout: "R 3 4 18 16 2;L 7 4 7 20;L 11 9 17 9;L 11 13 16 13",
  bold: "M7 5h6a3.5 3.5 0 0 1 0 7H7z;M7 12h7a3.5 3.5 0 0 1 0 7H7z",
  italic: "L 10 5 18 5;L 6 19 14 19;L 14 5 10 19",
  heading: "L 6 5 6 19;L 18 5 18 19;L 6 12 18 12",
  "list-ul": "F 5 6 1;F 5 12 1;F 5 18 1;L 9 6 20 6;L 9 12 20 12;L 9 18 20 18",
  "list-ol": "M4 4h2v5;M4 9h3;M4 14h3l-3 4h3;L 10 6 20 6;L 10 12 20 12;L 10 18 20 18",
  task: "R 3 5 6 6 1;M4.5 8l1.2 1.2L8 6.5;L 12 8 21 8;R 3 14 6 6 1;L 12 17 21 17",
  quote: "M7 7H4v5h3v1a3 3 0 0 1-3 3;M17 7h-3v5h3v1a3 3 0 0 1-3 3;M7 7v5;M17 7v5",
  code: "M9 7l-5 5 5 5;M15 7l5 5-5 5",
  link: "M10 14a4 4 0 0 0 5.7 0l3-3a4 4 0 0 0-5.7-5.7l-1 1;M14 10a4 4 0 0 0-5.7 0l-3 3a4 4 0 0 0 5.7 5.7l1-1",
  image: "R 3 4 18 16 2;C 9 10 2;M21 16l-5-5-9 9",
} as const;

export type IconName = keyof typeof SHAPES;

export const ICON_NAMES = Object.keys(SHAPES) as IconName[];

function shape(spec: string, key: number): ReactElement {
  const [tag, ...rest] = spec.split(" ");
  const n = rest.map(Number);
  switch (tag) {
    case "L":
      return <line key={key} x1={n[0]} y1={n[1]} x2={n[2]} y2={n[3]} />;
    case "R":
      return <rect key={key} x={n[0]} y={n[1]} width={n[2]} height={n[3]} rx={n[4]} />;
    case "C":
      return <circle key={key} cx={n[0]} cy={n[1]} r={n[2]} />;
    case "F":
      return <circle key={key} cx={n[0]} cy={n[1]} r={n[2]} fill="currentColor" stroke="none" />;
    default:
      return <path key={key} d={spec} />;
  }
}

export interface IconProps {
  name: string;
  size?: number;
  stroke?: number;
}

// Each icon's shapes made once: the workspace draws again on every
// keystroke, and its icons with it.
const drawn = new Map<string, ReactElement[] | null>();
function shapesOf(name: string): ReactElement[] | null {
  let d = drawn.get(name);
  if (d === undefined) {
    const spec = Object.prototype.hasOwnProperty.call(SHAPES, name) ? SHAPES[name as IconName] : "";
    drawn.set(name, (d = spec === "" ? null : spec.split(";").map(shape)));
  }
  return d;
}

export const Icon = memo(function Icon({ name, size = 18, stroke = 1.6 }: IconProps) {
  return (
    <svg
      width={size}
      height={size}
      viewBox="0 0 24 24"
      fill="none"
      stroke="currentColor"
      strokeWidth={stroke}
      strokeLinecap="round"
      strokeLinejoin="round"
      aria-hidden="true"
      data-icon={name}
    >
      {shapesOf(name)}
    </svg>
  );
});
