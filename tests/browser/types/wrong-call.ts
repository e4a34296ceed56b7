// The call of the older client, with the address first: the types must refuse it.
import { complete } from '../../../examples/web-page/helper-client.js';

export const r = complete('http://127.0.0.1:47321', { system: 'x', content: [], schema: {}, model: 'sonnet' });
