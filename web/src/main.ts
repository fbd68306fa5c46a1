// The bridge comes first: it defines window.__tessaly before any other page code runs.
import './bridge';
import { createApp } from 'vue';
import './assets/theme.css';
import App from './shell/App.vue';
import { createPageRouter } from './shell/router';

const app = createApp(App);
app.config.errorHandler = (err, _instance, info) => {
  console.error(`Unhandled error (${info}):`, err);
};
app.use(createPageRouter());
app.mount('#app');

