// The bundled icons: registered once, so the icon component never asks the network.
import { addCollection, Icon } from '@iconify/vue/offline';
import ri from '../assets/icons/ri.json';

addCollection(ri);

export { Icon };
