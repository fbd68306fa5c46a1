import { reactive, type AppConfig } from 'vue';
import { createRouter, createWebHistory, type Router } from 'vue-router';
import { errorText, type HostBridge } from '../bridge/host';
import ErrorPage from './ErrorPage.vue';

/** The error the router caught last; the app shows it on the error page. */
export const routerError = reactive({ status: 0, message: '' });

export function createPageRouter(bridge: HostBridge): Router {
  const router = createRouter({
    history: createWebHistory(''),
    routes: [
      { path: '/', component: () => import('./MainWindow.vue') },
      { path: '/display_selector', component: () => import('./DisplaySelectorWindow.vue') },
      { path: '/elevation_prompt', component: () => import('./ElevationPromptWindow.vue') },
      {
        path: '/:path(.*)*',
        component: ErrorPage,
        props: (route) => ({ status: 404, message: `Not Found: ${route.path}` }),
      },
    ],
  });
  router.onError((error: unknown) => {
    console.error(error);
    bridge.logError(`Failed to navigate: ${errorText(error)}`);
    routerError.status = 500;
    routerError.message = errorText(error);
  });
  return router;
}

/** The application's handler of errors no component handled: to the console and the program's log. */
export function unhandledErrorHandler(bridge: HostBridge): NonNullable<AppConfig['errorHandler']> {
  return (err, _instance, info) => {
    console.error(`Unhandled error (${info}):`, err);
    bridge.logError(`Unhandled error (${info}): ${errorText(err)}`);
  };
}
