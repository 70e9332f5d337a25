// The acknowledgements asset: the About view with the record generated at
// build time. The page loads this module only when it is first shown.
import { PRODUCT } from '../vocab/texts';
import data from './acknowledgements.json';
import { AboutView } from './AboutView';
import type { Acknowledgements } from './record';

const record = data as unknown as Acknowledgements;

export default function AcknowledgementsView() {
  return <AboutView record={record} product={PRODUCT} />;
}
